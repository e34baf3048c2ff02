// The history folder's names and records: sanitising, state.json and settings.json readers and
// writers, the folder measure and the forgotten set.
#include <gtest/gtest.h>

#include <filesystem>

#include "history/store.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::history {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// dir is declared first because env takes its path from it; destruction runs the other way round,
// so env goes while the folder still exists.
struct DataDir {
  testkit::TempDir dir{"palv-history"};
  testkit::ScopedEnv env{"GW_CLIENT_DATA_DIR", dir.path().string()};
};

// Sanitising works per character, not per byte, so a multi-byte letter gives one "_". "../.." has
// five characters and gives five underscores, so no id can climb out of the history folder.
// Different ids can end up with the same name: "s.1" and "s:1" both give "s_1".
TEST(HistoryNames, Sanitising) {
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"local", "local"},
      {"p2p:AbC123", "p2p_AbC123"},
      {"a.b_c d", "a_b_c_d"},
      {"x\xC3\xA9y", "x_y"},          // one two-byte letter, one "_"
      {"\xF0\x9F\x98\x80", "_"},      // one four-byte character
      {"../..", "_____"},
      {"", ""},
      {"A-Z-09", "A-Z-09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sanitize_history_name(c.id), c.name);
  }
  // The data directory comes from the environment, and the host and session names are sanitised
  // separately below it.
  DataDir data;
  EXPECT_EQ(history_session_dir("p2p:k", "s.1"), data.dir.path() / "history" / "p2p_k" / "s_1");
}

// The text is compared byte for byte. The top-level members keep a fixed order, while meta, given
// as b then a, comes out sorted because nlohmann::json keeps object keys in order. An unset
// optional is written as null, not left out.
TEST(HistoryState, WrittenFormRoundTrips) {
  State s{.host_id = "local", .session_id = "s:1", .last_seq = 5, .next_offset = 77, .gz_len = 120,
          .meta = Json::parse(R"({"b":1,"a":{"d":2,"c":"é"}})"), .synced_at_ms = 9, .unlisted_ms = std::nullopt};
  const std::string text = state_to_text(s);
  EXPECT_EQ(text,
            R"({"host_id":"local","session_id":"s:1","last_seq":5,"next_offset":77,"gz_len":120,)"
            R"("meta":{"a":{"c":"é","d":2},"b":1},"synced_at_ms":9,"unlisted_ms":null})");
  EXPECT_EQ(state_from_text(text), s);
}

TEST(HistoryState, ReaderIsStrict) {
  // No braces here, so that a case can append members before closing the object; the two optional
  // members are absent.
  const std::string base = R"("host_id":"h","session_id":"s","last_seq":1,"gz_len":2,"meta":null,"synced_at_ms":3)";
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"minimal", "{" + base + "}", true},
      {"blanks around", "  {" + base + "}\n", true},
      {"unknown member", "{" + base + R"(,"extra":[1]})", true},
      {"null optionals", "{" + base + R"(,"next_offset":null,"unlisted_ms":null})", true},
      {"no synced_at_ms", R"({"host_id":"h","session_id":"s","last_seq":1,"gz_len":2,"meta":null})", false},
      {"duplicate member", "{" + base + R"(,"last_seq":1})", false},
      {"negative", R"({"host_id":"h","session_id":"s","last_seq":-1,"gz_len":2,"meta":null,"synced_at_ms":3})", false},
      {"fractional", R"({"host_id":"h","session_id":"s","last_seq":1.5,"gz_len":2,"meta":null,"synced_at_ms":3})", false},
      {"65-bit", R"({"host_id":"h","session_id":"s","last_seq":18446744073709551616,"gz_len":2,"meta":null,"synced_at_ms":3})", false},
      {"string offset", "{" + base + R"(,"next_offset":"7"})", false},
      {"host not text", R"({"host_id":1,"session_id":"s","last_seq":1,"gz_len":2,"meta":null,"synced_at_ms":3})", false},
      {"not an object", "[1]", false},
      {"NUL after", "{" + base + std::string("}\0x", 3), false},
  };
  // Several of these texts would pass a plain Json::parse: it accepts a repeated member and turns
  // 18446744073709551616, one more than a 64-bit unsigned integer holds, into a double. The NUL
  // case is built with an explicit length of 3, since a C string would end at the NUL and hide the
  // "x" behind it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_from_text(c.text).has_value(), c.valid);
  }
  auto full = state_from_text("{" + base + R"(,"next_offset":4,"unlisted_ms":5})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->next_offset, 4u);
  EXPECT_EQ(full->unlisted_ms, 5u);
}

// Copying is on by default: a missing file, broken JSON, a repeated member or the string "false"
// all read as on. In these cases a single boolean false is what switches it off.
TEST(HistorySettings, ReaderAndWriter) {
  DataDir data;
  EXPECT_TRUE(load_history_settings());  // no file
  const fs::path file = data.dir.path() / "history" / "settings.json";
  fs::create_directories(file.parent_path());
  struct Case {
    const char* text;
    bool enabled;
  } cases[] = {
      {"{}", true},
      {R"({"enabled":"false"})", true},
      {R"({"enabled":false,"x":1})", false},
      {R"({"enabled":false,"enabled":false})", true},
      {"not json", true},
      {R"({"enabled":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(testkit::write_file(file, c.text).ok());
    EXPECT_EQ(load_history_settings(), c.enabled);
  }
  // The last case left the file saying true, so reading false below proves that the save replaced
  // it.
  ASSERT_TRUE(save_history_settings(false).ok());
  EXPECT_EQ(testkit::read_file(file), R"({"enabled":false})");
  EXPECT_FALSE(load_history_settings());
}

TEST(HistoryDiskUsage, CountsFilesAndStatesWithoutFollowingLinks) {
  testkit::TempDir dir;
  EXPECT_EQ(history_disk_usage(dir.path() / "missing").bytes, 0u);
  fs::create_directories(dir.path() / "local" / "s1");
  ASSERT_TRUE(testkit::write_file(dir.path() / "settings.json", "12345").ok());
  ASSERT_TRUE(testkit::write_file(dir.path() / "local" / "s1" / "state.json", "abc").ok());
  ASSERT_TRUE(testkit::write_file(dir.path() / "local" / "s1" / "state.json.tmp.1", "ab").ok());
  ASSERT_TRUE(testkit::write_file(dir.path() / "local" / "s1" / "events.jsonl.gz", "1234567").ok());
  testkit::TempDir outside;
  ASSERT_TRUE(testkit::write_file(outside.path() / "state.json", std::string(1000, 'x')).ok());
  // The link leads to a folder with a 1000-byte state.json. Following it would add 1000 bytes and
  // a second state.
  fs::create_directory_symlink(outside.path(), dir.path() / "link");
  const DiskUsage usage = history_disk_usage(dir.path());
  const auto link_size = fs::read_symlink(dir.path() / "link").string().size();
  // The files give 5 + 3 + 2 + 7 = 17 bytes, and the link adds the length of its target path. The
  // temporary state file counts towards the bytes but not towards the states.
  EXPECT_EQ(usage.bytes, 5u + 3u + 2u + 7u + link_size);
  EXPECT_EQ(usage.states, 1u);
}

// A match needs both the host and the session id, compared exactly: another letter case or another
// host is a different pair.
TEST(HistoryForgotten, ExactPairsOnly) {
  EXPECT_FALSE(is_forgotten_session("local", "forget-me"));
  forget_session("local", "forget-me");
  EXPECT_TRUE(is_forgotten_session("local", "forget-me"));
  EXPECT_FALSE(is_forgotten_session("local", "Forget-me"));
  EXPECT_FALSE(is_forgotten_session("p2p:x", "forget-me"));
}

}  // namespace
}  // namespace palv::history
