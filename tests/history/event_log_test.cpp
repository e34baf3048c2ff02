// events.jsonl.gz: the member format, appends that cut stray bytes, and the reader's texts.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "history/event_log.hpp"
#include "history/gzip_member.hpp"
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

std::vector<std::string> decode(const std::string& bytes) {
  auto r = decode_history_log(bytes);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.ok() && r.value().damage);
  return r.ok() ? r.value().lines : std::vector<std::string>{};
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

// A member whose header carries a name field of `name_bytes` that never ends.
std::string member_with_endless_name(std::size_t name_bytes) {
  std::string m = {'\x1F', '\x8B', '\x08', '\x08', 0, 0, 0, 0, 0, 3};
  m.append(name_bytes, 'n');
  return m;
}

// The member decoder keeps its place between calls: fed in pieces of any size, a header's
// fields, the deflate data and the trailer decode as when fed whole, and it stops exactly at
// the member's end.
TEST(GzipMember, DecodesTheSameFedInPiecesOfAnySize) {
  const std::string payload = "{\"seq\":1}\n{\"seq\":2}\n";
  const std::string after = "after";
  struct Case {
    const char* name;
    std::string member;
  } cases[] = {
      {"the log's own member", encode_history_page(events({R"({"seq":1})", R"({"seq":2})"}))},
      {"every header field", member_with_fields(payload, true)},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{11}, c.member.size() + after.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const std::string bytes = c.member + after;
      GzipMemberDecoder decoder;
      std::string out;
      const GzipMemberDecoder::Output output = [&out](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
      };
      std::size_t at = 0;
      auto step = GzipMemberDecoder::Step::more;
      while (step == GzipMemberDecoder::Step::more && at < bytes.size()) {
        std::size_t used = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
        step = decoder.feed(data, std::min(piece, bytes.size() - at), used, output);
        at += used;
      }
      EXPECT_EQ(step, GzipMemberDecoder::Step::end);
      EXPECT_EQ(at, c.member.size());
      EXPECT_EQ(out, payload);
    }
  }
}

TEST(HistoryLog, ReaderStepsOverDamagedMembers) {
  const std::string good = encode_history_page(events({R"({"seq":1})", R"({"seq":2})"}));
  const std::string third = encode_history_page(events({R"({"seq":3})"}));
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 1;
  std::string corrupt = good;
  corrupt[10] = '\xFF';  // reserved deflate block type
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;  // one damaged byte inside the deflate data
  const std::string endless = member_with_endless_name(1 << 20);
  auto bad_trailer = [](std::string m) {
    m[m.size() - 8] ^= 1;  // decodes whole, then fails its CRC: its lines were already taken
    return m;
  };
  const std::string abc = member_with_fields("abc", true), def = member_with_fields("def\n", true);
  std::string nested;  // member starts laid end to end, each with a name running to the end
  while (nested.size() < (64u << 10)) nested += std::string({'\x1F', '\x8B', '\x08', '\x08', 1, 1, 1, 1, 1, 3});
  std::string bad_utf8_payload = "{\"seq\":1}\n\xC3\x28\n";
  const std::string err_header = "invalid gzip header", err_eof = "unexpected end of file",
                    err_deflate = "corrupt deflate stream", err_incomplete = "incomplete deflate stream",
                    err_checksum = "corrupt gzip stream does not have a matching checksum",
                    err_utf8 = "stream did not contain valid UTF-8";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    std::string damage;  // the first damage's text; empty: none
    std::uint64_t lost = 0;
  } cases[] = {
      {"one member", good, {"{\"seq\":1}", "{\"seq\":2}"}, "", 0},
      {"two members", good + third, {"{\"seq\":1}", "{\"seq\":2}", "{\"seq\":3}"}, "", 0},
      {"not gzip", "hello", {}, err_header, 5},
      {"stray byte after a member", good + "x", {"{\"seq\":1}", "{\"seq\":2}"}, err_header, 1},
      {"stray bytes between members", good + "xyz" + third, {"{\"seq\":1}", "{\"seq\":2}", "{\"seq\":3}"}, err_header, 3},
      {"end inside the header", good.substr(0, 5), {}, err_eof, 5},
      {"next member's header cut", good + good.substr(0, 1), {"{\"seq\":1}", "{\"seq\":2}"}, err_eof, 1},
      {"end inside deflate data", good.substr(0, 12), {}, err_incomplete, 12},
      // A member counts only once its trailer matched: the lines decoded before are dropped.
      {"end inside the trailer", good.substr(0, good.size() - 3), {}, err_eof, good.size() - 3},
      {"bad CRC", bad_crc, {}, err_checksum, good.size()},
      {"bad length", bad_len + third, {"{\"seq\":3}"}, err_checksum, good.size()},
      {"corrupt deflate", corrupt, {}, err_deflate, good.size()},
      {"one byte flipped in the middle member", third + flipped + third, {"{\"seq\":3}", "{\"seq\":3}"}, "", good.size()},
      {"header fields", member_with_fields("{\"seq\":3}\n", true), {"{\"seq\":3}"}, "", 0},
      {"bad header CRC", member_with_fields("{\"seq\":3}\n", false), {}, err_checksum, 0},
      {"invalid UTF-8 line", member_with_fields(bad_utf8_payload, true) + third, {"{\"seq\":3}"}, err_utf8, 0},
      {"CRLF and empty lines", member_with_fields("{\"seq\":1}\r\n\n{\"seq\":2}", true), {"{\"seq\":1}", "", "{\"seq\":2}"}, "", 0},
      {"a name field that never ends", endless, {}, err_eof, endless.size()},
      // The endless name runs into the next member's header; reading takes up again there.
      {"a name field running into the next member", endless + third, {"{\"seq\":3}"}, "", endless.size()},
      {"member starts nested in one another's names", nested, {}, err_eof, nested.size()},
      {"a line across members", abc + def, {"abcdef"}, "", 0},
      {"a damaged member inside a line", abc + bad_trailer(member_with_fields("XYZ", true)) + def, {"abcdef"},
       err_checksum, 0},
      {"a damaged member that ends a line", abc + bad_trailer(member_with_fields("def\nghi", true)) + def,
       {"abcdef"}, err_checksum, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_history_log(c.bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value().lines, c.lines);
    const auto& damage = decoded.value().damage;
    const bool damaged = !c.damage.empty() || c.lost != 0;
    ASSERT_EQ(damage.has_value(), damaged);
    if (!damaged) continue;
    if (!c.damage.empty()) {
      EXPECT_EQ(damage->first_error, c.damage);
    }
    // Members whose size the case does not know are given as 0: only their text is checked.
    if (c.lost != 0) {
      EXPECT_EQ(damage->lost_bytes, c.lost);
    }
  }
  // A log without a byte is no history at all.
  auto nothing = decode_history_log("");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), err_eof);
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
  EXPECT_FALSE(text.value().damage);
  EXPECT_EQ(text.value().json,
            R"({"meta":{"a":2,"id":"s1","z":1},"events":[{"seq":1},{"seq":2},{"a":0,"b":1,"seq":3}],)"
            R"("last_seq":3,"synced_at_ms":0,"unlisted_ms":null})");
  const auto before = s.state.gz_len;
  const std::string member = encode_history_page(events({R"({"seq":4})"}));
  s.append({R"({"seq":4})"}, 4);
  EXPECT_EQ(s.state.gz_len, before + member.size());
  EXPECT_EQ(fs::file_size(s.log()), s.state.gz_len);
  EXPECT_EQ(Json::parse(read_history_events("local", "s1").value().json)["events"].size(), 4u);
}

TEST(HistoryLog, FailedAppendKeepsGzLen) {
  Session s;
  s.append({R"({"seq":1})"}, 1);
  State copy = s.state;
  fs::remove_all(s.dir);
  EXPECT_FALSE(append_history_page(s.dir, copy, events({R"({"seq":2})"})).ok());
  EXPECT_EQ(copy.gz_len, s.state.gz_len);
}

// Only a regular file is appended to, and opening the log never waits: a FIFO without a reader
// held the sync's thread, and the history writes' lock, for ever. After a pause a reader opens
// the FIFO, standing in for the one it waited for, so that without the guard this fails instead
// of hanging.
TEST(HistoryLog, AppendRefusesWhatIsNotARegularLog) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.append({R"({"seq":1})"}, 1);
    State copy = s.state;
    fs::remove(s.log());
    c.put(s.log());
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread rescuer([&] {
      for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (returned || !fs::is_fifo(s.log())) return;
      const int fd = ::open(s.log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      rescued = true;
      while (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (fd >= 0) ::close(fd);
    });
    const bool appended = append_history_page(s.dir, copy, events({R"({"seq":2})"})).ok();
    returned = true;
    rescuer.join();
    EXPECT_FALSE(rescued) << "the append waited for a reader";
    EXPECT_FALSE(appended);
    EXPECT_EQ(copy.gz_len, s.state.gz_len);
    EXPECT_FALSE(fs::is_regular_file(s.log())) << "what stood in the log's place was replaced";
  }
}

TEST(HistoryLog, ReadAnswers) {
  Session s;
  EXPECT_EQ(read_history_events("local", "s1").value().json, "null");  // no state
  s.state.unlisted_ms = 7;
  s.append({R"({"seq":1})"}, 1);
  // The folder of "s1" is also the folder of "s_1" and "s.1": only the pair in state.json reads.
  EXPECT_EQ(read_history_events("local", "s.1").value().json, "null");
  EXPECT_EQ(read_history_events("local", "s1").value().json.find("\"unlisted_ms\":7}") != std::string::npos, true);
  // A hostile gz_len far beyond the file must not turn into a huge reservation.
  State huge = s.state;
  huge.gz_len = std::uint64_t(1) << 62;
  ASSERT_TRUE(save_history_state(s.dir, huge).ok());
  auto big = read_history_events("local", "s1");
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(Json::parse(big.value().json)["events"].size(), 1u);
  EXPECT_FALSE(big.value().damage);
  // gz_len 0 with a log, and a missing log.
  State zero = s.state;
  zero.gz_len = 0;
  ASSERT_TRUE(save_history_state(s.dir, zero).ok());
  EXPECT_EQ(read_history_events("local", "s1").error(), "unexpected end of file");
  ASSERT_TRUE(save_history_state(s.dir, s.state).ok());
  fs::remove(s.log());
  EXPECT_EQ(read_history_events("local", "s1").error(), "No such file or directory (os error 2)");
}

// One damaged byte in the middle of a history: what lies before and after it reads, the reply
// says what was lost, and the pages appended later read too.
TEST(HistoryLog, DamagedHistoryReadsAroundTheDamageAndHeals) {
  Session s;
  s.append({R"({"seq":1})", R"({"seq":2})"}, 2);
  const std::uint64_t second_at = s.state.gz_len;
  // The second page spans several of the reader's 32 KiB buffers, so that reading takes up
  // again before the buffer that found the damage.
  std::mt19937 random(7);
  std::string text(120000, ' ');
  for (char& ch : text) ch = static_cast<char>('0' + random() % 64);
  ASSERT_TRUE(append_history_page(s.dir, s.state, {Json{{"seq", 3}, {"text", text}}}).ok());
  s.state.last_seq = 3;
  ASSERT_TRUE(save_history_state(s.dir, s.state).ok());
  const std::uint64_t second_size = s.state.gz_len - second_at;
  ASSERT_GT(second_size, 2u * 32 * 1024);
  s.append({R"({"seq":4})"}, 4);
  {
    std::fstream f(s.log(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(second_at + second_size / 2));
    const char byte = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(second_at + second_size / 2));
    f.put(static_cast<char>(byte ^ 0x5A));
  }
  auto seqs = [](const std::string& json) {
    std::vector<std::uint64_t> out;
    const Json reply = Json::parse(json);
    for (const Json& e : reply["events"]) out.push_back(e["seq"].get<std::uint64_t>());
    return out;
  };
  auto damaged = read_history_events("local", "s1");
  ASSERT_TRUE(damaged.ok()) << damaged.error();
  EXPECT_EQ(seqs(damaged.value().json), (std::vector<std::uint64_t>{1, 2, 4}));
  ASSERT_TRUE(damaged.value().damage);
  EXPECT_EQ(damaged.value().damage->lost_bytes, second_size);
  const Json reply = Json::parse(damaged.value().json);
  EXPECT_EQ(reply["last_seq"], 4);
  EXPECT_EQ(reply["damage"], "Part of this chat's local history is damaged: " + std::to_string(second_size) +
                                 " bytes could not be read (" + damaged.value().damage->first_error +
                                 "), so the events stored there are missing.");

  const std::uint64_t fifth_at = s.state.gz_len;
  s.append({R"({"seq":5})"}, 5);
  auto healed = read_history_events("local", "s1");
  ASSERT_TRUE(healed.ok()) << healed.error();
  EXPECT_EQ(seqs(healed.value().json), (std::vector<std::uint64_t>{1, 2, 4, 5}));

  // A log cut inside its last member (a file shorter than gz_len): the next append fills the
  // gap with zeros before its member, and the reader steps over both.
  ASSERT_EQ(::truncate(s.log().c_str(), static_cast<off_t>(fifth_at + (s.state.gz_len - fifth_at) / 2)), 0);
  s.append({R"({"seq":6})"}, 6);
  auto after_cut = read_history_events("local", "s1");
  ASSERT_TRUE(after_cut.ok()) << after_cut.error();
  EXPECT_EQ(seqs(after_cut.value().json), (std::vector<std::uint64_t>{1, 2, 4, 6}));
  ASSERT_TRUE(after_cut.value().damage);
}

// Caps on what a read holds: one event's line and the whole reply.
TEST(HistoryLog, ReadCapsAnEventAndTheReply) {
  const std::string event_text = "This chat's local history holds an event larger than 16 MiB, more than can be read here.";
  const std::string reply_text = "This chat's local history is larger than 64 MiB, more than can be read here.";
  // An event line of `bytes` bytes in all: {"seq":N,"x":"aaa..."}.
  auto event_of = [](std::uint64_t seq, std::size_t bytes) {
    const std::size_t frame = std::string("{\"seq\":,\"x\":\"\"}").size() + std::to_string(seq).size();
    return Json{{"seq", seq}, {"x", std::string(bytes - frame, 'a')}};
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> line_bytes;  // one page per line
    std::string error;                    // empty: reads
  } cases[] = {
      {"an event of exactly the cap", {max_event_line_bytes}, ""},
      {"an event one byte over the cap", {max_event_line_bytes + 1}, event_text},
      {"a reply over its cap", {15u << 20, 15u << 20, 15u << 20, 15u << 20, 5u << 20}, reply_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    std::uint64_t seq = 0;
    for (std::size_t bytes : c.line_bytes) {
      ASSERT_TRUE(append_history_page(s.dir, s.state, {event_of(++seq, bytes)}).ok());
    }
    s.state.last_seq = seq;
    ASSERT_TRUE(save_history_state(s.dir, s.state).ok());
    auto read = read_history_events("local", "s1");
    EXPECT_EQ(read.ok() ? std::string() : read.error(), c.error);
    if (read.ok()) {
      EXPECT_EQ(Json::parse(read.value().json)["events"].size(), c.line_bytes.size());
    }
  }
}

// Only a regular file is read as a log, and opening it never waits (a FIFO blocked a pool
// thread for ever).
TEST(HistoryLog, ReadRefusesWhatIsNotARegularLog) {
  const std::string not_regular = "This chat's local history is not a regular file, so it can't be read.";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::string error;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_regular},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, not_regular},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.parent_path() / "fifo").c_str(), 0600), 0);
         fs::create_symlink(p.parent_path() / "fifo", p);
       },
       not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.append({R"({"seq":1})"}, 1);
    fs::rename(s.log(), s.dir / "elsewhere");
    c.put(s.log());
    auto read = read_history_events("local", "s1");
    EXPECT_EQ(read.ok() ? std::string("(read)") : read.error(), c.error);
  }
}

}  // namespace
}  // namespace palv::history
