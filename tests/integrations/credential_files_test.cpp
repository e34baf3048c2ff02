// slack.json and linear.json: strict readers, protected tokens and key, the written form,
// 0600 files, and changes of slack.json that never lose each other.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/secret_protector.hpp"
#include "integrations/linear_key.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_tokens.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::integrations {
namespace {

using namespace std::chrono_literals;

// Runs the Slack and Linear credential code on real files in a temporary data directory, and
// checks both what it reads back and the exact bytes and modes on disk. The fixture points
// GW_CLIENT_DATA_DIR at that directory and installs a SecretProtector with a key file of its own.
// The environment, the installed services and the Slack DM channel cache are shared by the whole
// process, so the fixture undoes the first two after each test. Files the code would not write
// itself are put in place with write_all or system calls.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's whole content. The stream is a temporary that closes at the end of the
// statement, so the text is on disk before the caller goes on.
void write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class CredentialFiles : public ::testing::Test {
 protected:
  // Also called by hand in the middle of a test, to bring back a working protector after another
  // one was installed.
  void SetUp() override {
    protector_ = std::make_shared<SecretProtector>(keys_ / "secret.key");
    detail::TestServices services;
    services.protector = protector_;
    detail::set_services_for_tests(std::move(services));
  }
  void TearDown() override { detail::set_services_for_tests(std::nullopt); }

  testkit::TempDir keys_{"palv-integ-key"};
  testkit::TempDir data_{"palv-integ-data"};
  // data_ must be declared before this and the two paths below, which are built from it.
  // Destruction runs in reverse, so the variable is restored before the folder is deleted.
  testkit::ScopedEnv env_{"GW_CLIENT_DATA_DIR", data_.path().string()};
  std::shared_ptr<SecretProtector> protector_;
  std::filesystem::path slack_ = data_ / "slack.json";
  std::filesystem::path linear_ = data_ / "linear.json";
};

// Fills the fields a test does not care about with fixed values, so that only the token and
// perhaps the team differ.
SavedToken token(std::string t, std::string team_id = "T1") {
  return SavedToken{std::move(t), "Ada", "Acme", "acme", std::move(team_id), "U1"};
}

TEST_F(CredentialFiles, SlackTokensRoundTripProtectedIn0600File) {
  SlackTokens tokens;
  tokens.bot = token("xoxb-secret");
  ASSERT_TRUE(slack_save_tokens(tokens));
  const std::string text = read_all(slack_);
  // The token must not appear in clear anywhere in the file; the next check shows the protected
  // form in its place.
  EXPECT_EQ(text.find("xoxb-secret"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"user\": null,\n  \"bot\": {\n    \"token\": \"palvenor-protected:v1:"));
  EXPECT_TRUE(text.ends_with("\"user_id\": \"U1\"\n  }\n}"));
  struct stat info {};
  ASSERT_EQ(::stat(slack_.c_str(), &info), 0);
  // Masking with 0777 drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(slack_load_tokens(), tokens);
  // The status names the account but leaves out the token, the team id and the user id.
  EXPECT_EQ(slack_status_value(tokens), R"({"user":null,"bot":{"name":"Ada","team_name":"Acme","team_domain":"acme"}})");

  // Saving no tokens deletes the file instead of writing two nulls, and doing so again with no
  // file there still succeeds.
  ASSERT_TRUE(slack_save_tokens({}));
  EXPECT_FALSE(std::filesystem::exists(slack_));
  ASSERT_TRUE(slack_save_tokens({}));
  EXPECT_EQ(slack_status_value(slack_load_tokens()), R"({"user":null,"bot":null})");
}

TEST_F(CredentialFiles, SlackFileReaderIsStrict) {
  const std::string full = R"({"token":"xoxp-1","name":"n","team_name":"t","team_domain":"d","team_id":"T","user_id":"U"})";
  const SavedToken plain{"xoxp-1", "n", "t", "d", "T", "U"};
  // Unknown keys are ignored, an absent user or bot counts as null, and an entry may be an array
  // of its six fields in order. A missing, repeated or wrongly typed field fails, and so does text
  // after the object. A token without the protection prefix is read as it stands, but one with the
  // prefix that cannot be opened fails the whole file.
  const struct {
    std::string text;
    bool reads;
    SlackTokens tokens;
  } cases[] = {
      {R"({"user":null,"bot":null})", true, {}},
      {"{}", true, {}},
      {R"( {"bot":)" + full + R"(,"extra":1} )", true, {std::nullopt, plain}},
      {R"({"user":["xoxp-1","n","t","d","T","U"]})", true, {plain, std::nullopt}},
      {R"({"user":{"token":"xoxp-1","name":"n","team_name":"t","team_domain":"d","team_id":"T","user_id":"U","x":[1]}})", true,
       {plain, std::nullopt}},
      {R"({"user":{"token":"xoxp-1","name":"n","team_name":"t","team_domain":"d","user_id":"U"}})", false, {}},
      {R"({"user":{"token":"xoxp-1","name":1,"team_name":"t","team_domain":"d","team_id":"T","user_id":"U"}})", false, {}},
      {R"({"user":["xoxp-1","n","t","d","T"]})", false, {}},
      {R"({"user":null,"user":null})", false, {}},
      {R"({"user":{"token":"a","token":"b","name":"n","team_name":"t","team_domain":"d","team_id":"T","user_id":"U"}})", false, {}},
      {R"({"user":)" + full + "} x", false, {}},
      {R"({"bot":{"token":"palvenor-protected:v1:AAAA","name":"n","team_name":"t","team_domain":"d","team_id":"T","user_id":"U"}})",
       false, {}},
      {"[]", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_slack_tokens(c.text, *protector_);
    EXPECT_EQ(parsed.ok(), c.reads) << c.text;
    if (parsed && c.reads) {
      EXPECT_EQ(parsed.value(), c.tokens) << c.text;
    }
    write_all(slack_, c.text);
    // Loading hides the parse error: a rejected file gives empty tokens. It also stays on disk, so
    // reading alone never destroys what it holds.
    EXPECT_EQ(slack_load_tokens(), c.reads ? c.tokens : SlackTokens{}) << c.text;
    EXPECT_TRUE(std::filesystem::exists(slack_));
  }
  // The 0xFF byte can never occur in valid UTF-8, and loading such a file gives empty tokens as
  // well.
  write_all(slack_, "{\"user\":\"\xFF\"}");
  EXPECT_EQ(slack_load_tokens(), SlackTokens{});
}

TEST_F(CredentialFiles, EverySaveEmptiesTheDmChannelCache) {
  store_slack_dm_channel("B1", "U1", "D1");
  EXPECT_EQ(slack_dm_channel("B1", "U1"), "D1");
  EXPECT_EQ(slack_dm_channel("B1", "U2"), std::nullopt);
  std::filesystem::create_directory(slack_);  // the save cannot replace a folder
  auto failed = slack_save_tokens(SlackTokens{token("xoxp-1"), std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Couldn't save the Slack tokens on this device: "));
  EXPECT_TRUE(failed.error().message.ends_with(")")) << failed.error().message;
  // The cache is emptied even though nothing was saved, so no channel found under earlier tokens
  // is used after a failed save.
  EXPECT_EQ(slack_dm_channel("B1", "U1"), std::nullopt);

  // A save, and a change, that fail on their lock (a folder stands where the lock file goes).
  std::filesystem::remove(slack_);
  // A lock file left by the earlier save would keep the folder from being created under the same
  // name.
  std::filesystem::remove(data_ / "slack.json.lock");
  std::filesystem::create_directory(data_ / "slack.json.lock");
  store_slack_dm_channel("B1", "U1", "D1");
  EXPECT_FALSE(slack_save_tokens(SlackTokens{token("xoxp-1"), std::nullopt}));
  EXPECT_EQ(slack_dm_channel("B1", "U1"), std::nullopt);
  // Filled again because the failed save just above emptied it; otherwise the last check would
  // pass without the change having done anything.
  store_slack_dm_channel("B1", "U1", "D1");
  EXPECT_FALSE(slack_update_tokens([](SlackTokens&) -> Result<void, SlackError> { return {}; }));
  EXPECT_EQ(slack_dm_channel("B1", "U1"), std::nullopt);
}

// Two changes of slack.json at once: the second waits for the first, so neither is lost.
TEST_F(CredentialFiles, ConcurrentChangesOfSlackJsonKeepBoth) {
  std::mutex m;
  std::condition_variable cv;
  bool first_inside = false;
  std::atomic<bool> second_done{false};
  std::thread first([&] {
    auto r = slack_update_tokens([&](SlackTokens& t) -> Result<void, SlackError> {
      {
        // The flag is set under the mutex that the waiting thread checks it with, so the wake-up
        // cannot be missed.
        std::lock_guard lock(m);
        first_inside = true;
      }
      cv.notify_all();
      // Gives the second change every chance to run in between; with the file serialised it
      // cannot, and this wait runs out.
      for (int i = 0; i < 50 && !second_done; ++i) std::this_thread::sleep_for(10ms);
      t.user = token("xoxp-first");
      return {};
    });
    EXPECT_TRUE(r);
  });
  {
    std::unique_lock lock(m);
    // The second change starts only once the first is inside its callback, so the two are sure to
    // overlap.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first_inside; }));
  }
  auto r = slack_update_tokens([&](SlackTokens& t) -> Result<void, SlackError> {
    t.bot = token("xoxb-second");
    return {};
  });
  // Set only after the second change has returned. Without serialising, that would happen during
  // the first one's 500ms wait; the first would then save tokens read before the bot was added,
  // and the bot would be lost.
  second_done = true;
  // Joined before the ASSERTs, since returning with a joinable thread would end the process.
  first.join();
  ASSERT_TRUE(r);
  const SlackTokens saved = slack_load_tokens();
  ASSERT_TRUE(saved.user);
  ASSERT_TRUE(saved.bot);
  EXPECT_EQ(saved.user->token, "xoxp-first");
  EXPECT_EQ(saved.bot->token, "xoxb-second");
}

// A change starts from the file as it is on disk: one that is there but cannot be read now is
// left as it is and the change refused, since saving would lose the tokens it holds; one that
// was read and does not parse is set aside first.
TEST_F(CredentialFiles, AChangeOfSlackJsonNeverDropsTokensItCannotRead) {
  const auto key_file = keys_ / "secret.key";
  using Change = std::function<Result<void, SlackError>(SlackTokens&)>;
  const Change disconnect_bot = [](SlackTokens& t) -> Result<void, SlackError> {
    t.bot.reset();
    return {};
  };
  const Change connect_user = [](SlackTokens& t) -> Result<void, SlackError> {
    t.user = token("xoxp-new");
    return {};
  };
  // The tokens are saved while the key is still accepted, so the file is sound and only the key is
  // refused. A new protector on the same path has to meet the loosened 0644 mode, which the one
  // already in use might not look at again.
  const auto refuse_key = [&] {
    ASSERT_TRUE(slack_save_tokens(SlackTokens{token("xoxp-user"), token("xoxb-bot")}));
    ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
    detail::TestServices loose;
    loose.protector = std::make_shared<SecretProtector>(key_file);
    detail::set_services_for_tests(std::move(loose));
  };
  // refused separates the two outcomes: the first four files may hold tokens that cannot be read
  // now, while the garbage was read in full and does not parse.
  const struct {
    const char* name;
    std::function<void()> make;
    Change change;
    bool refused;
  } cases[] = {
      {"disconnecting the bot while the secret key is refused (a key file others can read)", refuse_key,
       disconnect_bot, true},
      {"connecting the user while the secret key is refused", refuse_key, connect_user, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(slack_.c_str(), 0600), 0); }, connect_user, true},
      {"a folder", [&] { ASSERT_TRUE(std::filesystem::create_directory(slack_)); }, connect_user, true},
      {"garbage", [&] { write_all(slack_, "{\"user\": nul"); }, connect_user, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto kind = std::filesystem::symlink_status(slack_).type();
    // Only a regular file is read here: opening a FIFO that has no writer would block the test.
    const std::string before = kind == std::filesystem::file_type::regular ? read_all(slack_) : std::string();
    auto changed = slack_update_tokens(c.change);
    if (c.refused) {
      EXPECT_FALSE(changed);
      if (!changed) {
        EXPECT_TRUE(changed.error().message.starts_with(
          "Couldn't save the Slack tokens on this device: slack.json could not be read ("))
          << changed.error().message;
        EXPECT_TRUE(changed.error().message.ends_with("then try again.")) << changed.error().message;
      }
      // A refused change must leave the same kind of object at the path, so a FIFO or folder is
      // not replaced by a file.
      EXPECT_EQ(std::filesystem::symlink_status(slack_).type(), kind);
      if (kind == std::filesystem::file_type::regular) {
        EXPECT_EQ(read_all(slack_), before);
      }
    } else {
      EXPECT_TRUE(changed);
      // The unparsable bytes are kept under another name, and the change then starts from empty
      // tokens, so the result holds the new user and no bot.
      EXPECT_EQ(read_all(data_ / "slack.json.unreadable"), before);
      EXPECT_EQ(slack_load_tokens(), (SlackTokens{token("xoxp-new"), std::nullopt}));
    }
    EXPECT_FALSE(std::filesystem::exists(data_ / "slack.json.unreadable") && c.refused);
    // The mode is put back before SetUp builds a protector on the key file, or the following rows
    // would meet a refused key too.
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
    SetUp();
    // remove_all copes with whatever the row left behind: a file, a FIFO, a folder or nothing.
    std::filesystem::remove_all(slack_);
    std::filesystem::remove(data_ / "slack.json.unreadable");
  }
}

TEST_F(CredentialFiles, LinearKeyFile) {
  const KeyFile file{"lin_api_secret", "Ada", "", "V1"};
  ASSERT_TRUE(save_linear_key(file));
  const std::string text = read_all(linear_);
  EXPECT_EQ(text.find("lin_api_secret"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"key\": \"palvenor-protected:v1:"));
  EXPECT_TRUE(text.ends_with("\"org_name\": \"\",\n  \"viewer_id\": \"V1\"\n}"));
  struct stat info {};
  ASSERT_EQ(::stat(linear_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_linear_key(), file);
  // An empty organisation name stays an empty string; null appears only when there is no key. The
  // viewer id is not shown.
  EXPECT_EQ(linear_status_value(file), R"({"connected":true,"user_name":"Ada","org_name":""})");
  EXPECT_EQ(linear_status_value(std::nullopt), R"({"connected":false,"user_name":null,"org_name":null})");

  // Key order is free and unknown keys are ignored, but all four fields must be there once, as
  // strings. A byte order mark fails, and so does the array form that a Slack entry may take.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"viewer_id":"V","org_name":"O","user_name":"U","key":"k","more":{}})", true},
      {R"({"key":"k","user_name":"U","org_name":"O"})", false},
      {R"({"key":"k","user_name":"U","org_name":null,"viewer_id":"V"})", false},
      {R"({"key":"k","key":"k","user_name":"U","org_name":"O","viewer_id":"V"})", false},
      {"\xEF\xBB\xBF{\"key\":\"k\",\"user_name\":\"U\",\"org_name\":\"O\",\"viewer_id\":\"V\"}", false},
      {"[\"k\",\"U\",\"O\",\"V\"]", false},
  };
  for (const auto& c : cases) {
    write_all(linear_, c.text);
    EXPECT_EQ(load_linear_key().has_value(), c.reads) << c.text;
  }
  ASSERT_TRUE(remove_linear_key());
  // Removing a key that is already gone counts as success.
  ASSERT_TRUE(remove_linear_key());
  EXPECT_FALSE(load_linear_key());
}

// Disconnecting deletes the key file and nothing else: on a device that never connected it
// creates nothing (no data directory, no linear.json.lock), and a file standing where the data
// directory should be counts as no key file.
TEST_F(CredentialFiles, RemovingTheLinearKeyCreatesNothing) {
  ASSERT_TRUE(save_linear_key(KeyFile{"lin_api_secret", "Ada", "", "V1"}));
  // Clears a lock file that saving may have left, so that one found later could only come from the
  // removal.
  std::filesystem::remove(data_ / "linear.json.lock");
  ASSERT_TRUE(remove_linear_key());
  EXPECT_FALSE(std::filesystem::exists(linear_));
  EXPECT_FALSE(std::filesystem::exists(data_ / "linear.json.lock"));
  for (const bool is_file : {false, true}) {
    SCOPED_TRACE(is_file ? "a file in the data directory's place" : "no data directory");
    const auto elsewhere = data_ / (is_file ? "a-file" : "absent");
    if (is_file) write_all(elsewhere, "x");
    // Overrides the fixture's directory for this round only; the end of the loop body restores it.
    testkit::ScopedEnv moved{"GW_CLIENT_DATA_DIR", elsewhere.string()};
    auto removed = remove_linear_key();
    EXPECT_TRUE(removed) << removed.error().message();
    // The absent folder must stay absent and the file must stay. In the second case the key's path
    // runs through a plain file, which the system reports differently from a missing one, yet both
    // must count as no key.
    EXPECT_EQ(std::filesystem::exists(elsewhere), is_file);
    if (is_file) {
      EXPECT_EQ(read_all(elsewhere), "x");
    }
  }
}

}  // namespace
}  // namespace palv::integrations
