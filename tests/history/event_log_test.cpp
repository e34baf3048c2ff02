// events.jsonl.gz: the member format, appends that cut stray bytes, and the reader's texts.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>

#include "history/event_log.hpp"
#include "history/store.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::history {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<Json> events(std::initializer_list<const char*> texts) {
  std::vector<Json> out;
  for (const char* t : texts) out.push_back(Json::parse(t));
  return out;
}

// What zlib's own gzip reader makes of a member.
std::string gunzip(const std::string& member) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::vector<std::string> decode(const std::string& bytes, std::string* error = nullptr) {
  std::vector<std::string> lines;
  auto r = decode_history_log(bytes, [&](std::string_view l) { lines.emplace_back(l); });
  if (error) *error = r ? "" : r.error();
  return lines;
}

TEST(HistoryLog, MemberFormat) {
  const std::string member = encode_history_page(events({R"({"seq":1,"b":2,"a":"\n"})", R"({"seq":2})"}));
  const unsigned char header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  ASSERT_GT(member.size(), 18u);
  EXPECT_EQ(member.substr(0, 10), std::string(reinterpret_cast<const char*>(header), 10));
  EXPECT_EQ(gunzip(member), "{\"a\":\"\\n\",\"b\":2,\"seq\":1}\n{\"seq\":2}\n");
  EXPECT_EQ(decode(member + member).size(), 4u);
}

// A member with the optional header fields that other writers use.
std::string member_with_fields(const std::string& payload, bool good_hcrc) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string deflated(256 + payload.size() * 2, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_out = static_cast<uInt>(deflated.size());
  deflate(&z, Z_FINISH);
  deflated.resize(z.total_out);
  deflateEnd(&z);
  std::string h = {'\x1F', '\x8B', '\x08', '\x1E', 0, 0, 0, 0, 0, 3};
  h += std::string("\x02\x00xy", 4);  // extra field of 2 bytes
  h += std::string("name\0", 5);
  h += std::string("comment\0", 8);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
  h += static_cast<char>(good_hcrc ? (crc & 0xFF) : ~crc & 0xFF);
  h += static_cast<char>((crc >> 8) & 0xFF);
  std::string m = h + deflated;
  const uLong data_crc = crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  for (int i = 0; i < 4; ++i) m += static_cast<char>((data_crc >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) m += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  return m;
}

TEST(HistoryLog, ReaderErrors) {
  const std::string good = encode_history_page(events({R"({"seq":1})", R"({"seq":2})"}));
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 1;
  std::string corrupt = good;
  corrupt[10] = '\xFF';  // reserved deflate block type
  std::string bad_utf8_payload = "{\"seq\":1}\n\xC3\x28\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: decodes
    std::size_t lines;
  } cases[] = {
      {"one member", good, "", 2},
      {"two members", good + good, "", 4},
      {"nothing at all", "", "unexpected end of file", 0},
      {"not gzip", "hello", "invalid gzip header", 0},
      {"stray byte after a member", good + "x", "invalid gzip header", 2},
      {"end inside the header", good.substr(0, 5), "unexpected end of file", 0},
      {"next member's header cut", good + good.substr(0, 1), "unexpected end of file", 2},
      {"end inside deflate data", good.substr(0, 12), "incomplete deflate stream", 0},
      {"end inside the trailer", good.substr(0, good.size() - 3), "unexpected end of file", 2},
      {"bad CRC", bad_crc, "corrupt gzip stream does not have a matching checksum", 2},
      {"bad length", bad_len, "corrupt gzip stream does not have a matching checksum", 2},
      {"corrupt deflate", corrupt, "corrupt deflate stream", 0},
      {"header fields", member_with_fields("{\"seq\":3}\n", true), "", 1},
      {"bad header CRC", member_with_fields("{\"seq\":3}\n", false),
       "corrupt gzip stream does not have a matching checksum", 0},
      {"invalid UTF-8 line", member_with_fields(bad_utf8_payload, true), "stream did not contain valid UTF-8", 1},
      {"CRLF and empty lines", member_with_fields("{\"seq\":1}\r\n\n{\"seq\":2}", true), "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto lines = decode(c.bytes, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(lines.size(), c.lines);
  }
  const auto crlf = decode(member_with_fields("{\"seq\":1}\r\n\n{\"seq\":2}", true));
  EXPECT_EQ(crlf, (std::vector<std::string>{"{\"seq\":1}", "", "{\"seq\":2}"}));
}

struct Session {
  testkit::TempDir data{"palv-history"};
  testkit::ScopedEnv env{"GW_CLIENT_DATA_DIR", data.path().string()};
  fs::path dir = history_session_dir("local", "s1");
  State state{.host_id = "local", .session_id = "s1", .next_offset = {}, .meta = Json::parse(R"({"id":"s1","z":1,"a":2})"), .unlisted_ms = {}};
  Session() { fs::create_directories(dir); }
  void append(std::initializer_list<const char*> texts, std::uint64_t last_seq) {
    ASSERT_TRUE(append_history_page(dir, state, events(texts)).ok());
    state.last_seq = last_seq;
    ASSERT_TRUE(save_history_state(dir, state).ok());
  }
  fs::path log() const { return dir / "events.jsonl.gz"; }
};

TEST(HistoryLog, AppendsCutStrayBytesAndReadsEveryMember) {
  Session s;
  s.append({R"({"seq":1})"}, 1);
  s.append({R"({"seq":2})", R"({"seq":3,"b":1,"a":0})"}, 3);
  // An append whose state was never saved leaves bytes past gz_len; readers ignore them.
  State unsaved = s.state;
  ASSERT_TRUE(append_history_page(s.dir, unsaved, events({R"({"seq":99})"})).ok());
  auto text = read_history_events("local", "s1");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(),
            R"({"meta":{"a":2,"id":"s1","z":1},"events":[{"seq":1},{"seq":2},{"a":0,"b":1,"seq":3}],)"
            R"("last_seq":3,"synced_at_ms":0,"unlisted_ms":null})");
  const auto before = s.state.gz_len;
  const std::string member = encode_history_page(events({R"({"seq":4})"}));
  s.append({R"({"seq":4})"}, 4);
  EXPECT_EQ(s.state.gz_len, before + member.size());
  EXPECT_EQ(fs::file_size(s.log()), s.state.gz_len);
  EXPECT_EQ(Json::parse(read_history_events("local", "s1").value())["events"].size(), 4u);
}

TEST(HistoryLog, FailedAppendKeepsGzLen) {
  Session s;
  s.append({R"({"seq":1})"}, 1);
  State copy = s.state;
  fs::remove_all(s.dir);
  EXPECT_FALSE(append_history_page(s.dir, copy, events({R"({"seq":2})"})).ok());
  EXPECT_EQ(copy.gz_len, s.state.gz_len);
}

TEST(HistoryLog, ReadAnswers) {
  Session s;
  EXPECT_EQ(read_history_events("local", "s1").value(), "null");  // no state
  s.state.unlisted_ms = 7;
  s.append({R"({"seq":1})"}, 1);
  // The folder of "s1" is also the folder of "s_1" and "s.1": only the pair in state.json reads.
  EXPECT_EQ(read_history_events("local", "s.1").value(), "null");
  EXPECT_EQ(read_history_events("local", "s1").value().find("\"unlisted_ms\":7}") != std::string::npos, true);
  // A hostile gz_len far beyond the file must not turn into a huge reservation.
  State huge = s.state;
  huge.gz_len = std::uint64_t(1) << 62;
  ASSERT_TRUE(save_history_state(s.dir, huge).ok());
  auto big = read_history_events("local", "s1");
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(Json::parse(big.value())["events"].size(), 1u);
  // gz_len 0 with a log, and a missing log.
  State zero = s.state;
  zero.gz_len = 0;
  ASSERT_TRUE(save_history_state(s.dir, zero).ok());
  EXPECT_EQ(read_history_events("local", "s1").error(), "unexpected end of file");
  ASSERT_TRUE(save_history_state(s.dir, s.state).ok());
  fs::remove(s.log());
  EXPECT_EQ(read_history_events("local", "s1").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace palv::history
