/*
 * Checks how the site and relay addresses are normalised, chosen and changed. Plain tests feed
 * tables of input to the checks and to the resolution of environment, backend.json and defaults.
 * The fixture tests then send backend_config_set through a running shell and follow one change
 * through its reply, the saved file, the event, the sign-out reason and the redial. The backend's
 * state and effects are shared by the whole process, so each test that starts a shell resets the
 * backend first, and afterwards drops the host, clears the effects and resets again.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/logging.hpp"
#include "shell/backend.hpp"
#include "shell_fixture.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::shell {
namespace {

using nlohmann::json;
using testkit::ScopedEnv;
using testkit::TempDir;

// One row for the two address checks. The flag says which side of the result the expected text is
// compared with, so refusals are pinned to their exact wording.
struct CheckCase {
  std::string input;
  std::string expected;  // the normalised value or the error text
  bool ok;
};

TEST(BackendChecks, SiteUrl) {
  const std::string just = "Site URL must be just the scheme and host, like https://example.com";
  const CheckCase cases[] = {
      {"http://localhost:3000/", "http://localhost:3000", true},
      {"  HTTPS://Example.COM:443/  ", "https://example.com", true},
      {"https://example.com:8443", "https://example.com:8443", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"http://[::1]:8080/", "http://[::1]:8080", true},
      {"https://bücher.example", "https://xn--bcher-kva.example", true},
      {"not a url", "Site URL is not a URL: not a url", false},
      {"http://example.com", "Site URL must use https (http only for localhost)", false},
      {"http://localhost.example.com", "Site URL must use https (http only for localhost)", false},
      {"ftp://example.com", "Site URL must be an https URL", false},
      {"localhost:3000", "Site URL must be an https URL", false},
      {"https://user@example.com", "Site URL needs a host and no user name", false},
      {"https://:pw@example.com", "Site URL needs a host and no user name", false},
      {"https://example.com/path", just, false},
      {"https://example.com/?", just, false},
      {"https://example.com#top", just, false},
      {"https://exa_mple.com", "Site URL has characters a host name cannot", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = check_site_url("Site URL", c.input);
    // Stops on the wrong outcome before the text is compared, and prints whichever side the result
    // holds.
    ASSERT_EQ(r.ok(), c.ok) << (r ? r.value() : r.error());
    EXPECT_EQ(r ? r.value() : r.error(), c.expected);
  }
}

TEST(BackendChecks, RelayUrlSplittingAndDuplicates) {
  const CheckCase cases[] = {
      {"https://a.example, https://b.example,https://a.example", "https://a.example,https://b.example", true},
      {"https://a.example/\thttps://A.example\nhttps://c.example", "https://a.example,https://c.example", true},
      {", ,\n", "Relay URL is empty", false},
      {"", "Relay URL is empty", false},
      {"https://a.example,http://b.example", "Relay URL must use https (http only for localhost)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = check_relay_url("Relay URL", c.input);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r ? r.value() : r.error(), c.expected);
  }
  // Commas, blanks, tabs and newlines all separate, and the empty piece between two commas is
  // dropped rather than returned.
  EXPECT_EQ(split_relay_urls(" a,,b\tc\nd  "), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The port belongs to the host text, the path does not, and a missing scheme is accepted. The
  // sign-out reason is built with this function.
  EXPECT_EQ(url_host("https://site.example:3000/x/y"), "site.example:3000");
  EXPECT_EQ(url_host("site.example/x"), "site.example");
}

// One resolution: environment, backend.json, and what comes out with the warnings logged.
TEST(BackendResolution, SourcesAndWarnings) {
  // The optional members are the inputs, where an empty one means that source is absent. The rest
  // is the expected outcome for each setting, which is resolved independently of the other.
  struct Case {
    const char* name;
    std::optional<std::string> env_site;
    std::optional<std::string> env_relay;
    std::optional<std::string> file;  // backend.json's text
    std::string site;
    std::string site_source;
    std::string relay;
    std::string relay_source;
    std::vector<std::pair<std::string, std::string>> warnings;  // message, source
  };
  const std::string site_default(default_site_origin());
  const std::string relay_default(default_relay_url());
  // The order of preference is environment, then saved, then default. A refused value falls
  // through to the next source with a warning, while a blank variable falls through without one. A
  // file that does not parse, or has a member of the wrong type, is dropped as a whole with a
  // single warning.
  const Case cases[] = {
      {"nothing set", {}, {}, {}, site_default, "default", relay_default, "default", {}},
      {"environment", "http://localhost:3000/", "https://r1.example, https://r2.example", {},
       "http://localhost:3000", "env", "https://r1.example,https://r2.example", "env", {}},
      {"blank environment is ignored quietly", "   ", "\t", {}, site_default, "default",
       relay_default, "default", {}},
      {"saved", {}, {}, R"({"site_origin":"https://s.example/","relay_url":"https://r.example"})",
       "https://s.example", "saved", "https://r.example", "saved", {}},
      {"saved list wins over the single url", {}, {},
       R"({"relay_url":"https://r.example","relay_urls":["https://r.example","https://q.example"],"other":1})",
       site_default, "default", "https://r.example,https://q.example", "saved", {}},
      {"saved plain http elsewhere is refused", {}, {}, R"({"site_origin":"http://s.example"})",
       site_default, "default", relay_default, "default", {{"ignoring the site URL", "backend.json"}}},
      {"invalid environment falls back to saved", "ftp://x.example", {},
       R"({"site_origin":"https://s.example"})", "https://s.example", "saved", relay_default,
       "default", {{"ignoring the site URL", "PALVENOR_SITE_ORIGIN"}}},
      {"environment wins but the saved value is still checked", "https://e.example",
       "https://e.example/path", R"({"site_origin":"http://bad.example"})", "https://e.example", "env",
       relay_default, "default",
       {{"ignoring the site URL", "backend.json"}, {"ignoring the relay URL", "PALVENOR_RELAY_URL"}}},
      {"unparsable file", {}, {}, "{not json", site_default, "default", relay_default, "default",
       {{"backend.json does not parse; using the defaults", ""}}},
      {"member of the wrong type", {}, {}, R"({"site_origin":7})", site_default, "default",
       relay_default, "default", {{"backend.json does not parse; using the defaults", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, so that a backend.json written for one cannot be read by the
    // next.
    TempDir dir;
    ScopedEnv data("GW_CLIENT_DATA_DIR", dir.path().string());
    ScopedEnv site(site_origin_variable, c.env_site);
    ScopedEnv relay(relay_url_variable, c.env_relay);
    if (c.file) {
      // The unnamed stream is closed at the end of this statement, so the text is on disk before
      // the file is loaded.
      std::ofstream(dir.path() / "backend.json") << *c.file;
    }
    LogCapture logs;
    auto config = resolve_backend(load_backend_file());
    EXPECT_EQ(config.site_origin.value, c.site);
    EXPECT_EQ(setting_source_name(config.site_origin.source), c.site_source);
    // The fallback is the built-in default whatever source won.
    EXPECT_EQ(config.site_origin.fallback, site_default);
    EXPECT_EQ(config.relay_url.value, c.relay);
    EXPECT_EQ(setting_source_name(config.relay_url.source), c.relay_source);
    EXPECT_EQ(config.relay_url.fallback, relay_default);
    std::vector<std::pair<std::string, std::string>> warnings;
    for (const auto& r : logs.records()) {
      if (r.level != LogLevel::warn) continue;
      // The parse warning carries no source field, which is why its rows expect an empty one.
      warnings.emplace_back(r.message, r.field("source").value_or(""));
      EXPECT_TRUE(r.field("err").has_value());
    }
    // Order counts too: in the row with two warnings, the one about backend.json comes before the
    // one about the environment.
    EXPECT_EQ(warnings, c.warnings);
  }
}

// backend_config_set through the dispatcher, with observers in place of the account and the
// gateway redial.
class BackendCommand : public ::testing::Test {
 protected:
  // The effects hold a pointer to this fixture, so they must not outlive it; TearDown replaces
  // them with empty ones.
  void SetUp() override {
    detail::reset_backend_for_tests();
    host_ = testing::start_shell(4);
    ASSERT_TRUE(host_);
    set_backend_effects(BackendEffects{
        .site_changed = [this](fw::AppHandle app, std::string reason) -> asio::awaitable<void> {
          // Counts the calls now inside this effect and keeps the highest count seen. It stays at
          // 1 as long as changes run one after another.
          const int now = ++in_flight_;
          max_in_flight_ = std::max(max_in_flight_.load(), now);
          // Give other calls every chance to overlap this one.
          for (int i = 0; i < 20; ++i) {
            co_await asio::post(app.executor(), asio::use_awaitable);
          }
          {
            // The reasons are written from the shell's side and read from the test's. The block
            // ends the lock before the call is counted out.
            std::lock_guard lock(mutex_);
            reasons_.push_back(std::move(reason));
          }
          --in_flight_;
        },
        .relay_changed = [this](fw::AppHandle) { ++redials_; },
    });
    // Listening starts before any test sends a change, so the event of the first change is not
    // missed.
    listener_ = host_->make_callback();
    auto listen = host_->call("plugin:event|listen",
                              {{"event", "backend-changed"}, {"handler", listener_}});
    ASSERT_TRUE(listen && listen->ok) << (listen ? listen->text : "no reply");
  }
  void TearDown() override {
    host_.reset();
    set_backend_effects({});
    detail::reset_backend_for_tests();
  }

  // A missing reply is recorded as a failure and replaced by an empty one, because a fatal
  // assertion cannot be used in a function that returns a value.
  fw::HeadlessHost::Reply set(json args) {
    auto reply = host_->call("backend_config_set", std::move(args));
    EXPECT_TRUE(reply);
    return reply.value_or(fw::HeadlessHost::Reply{});
  }
  std::filesystem::path file() const { return data_.path() / "backend.json"; }
  // Returns a copy made under the lock, so a test can look through it while the shell may still
  // add to the original.
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  // Builds the expected answer of both commands. The fallbacks are the built-in defaults even when
  // the value is a saved one.
  json view(const std::string& site, const std::string& site_source, const std::string& relay,
            const std::string& relay_source) {
    return {{"site_origin", {{"value", site}, {"source", site_source}, {"fallback", default_site_origin()}}},
            {"relay_url", {{"value", relay}, {"source", relay_source}, {"fallback", default_relay_url()}}}};
  }

  // Must be declared before the variable below, whose initialiser reads its path. Members are
  // destroyed in reverse, so the folder also outlasts the variable that points to it.
  TempDir data_;
  ScopedEnv data_env_{"GW_CLIENT_DATA_DIR", data_.path().string()};
  // Both address variables are held unset, since a value from the machine running the tests would
  // win over whatever a test saves.
  ScopedEnv site_env_{site_origin_variable, std::nullopt};
  ScopedEnv relay_env_{relay_url_variable, std::nullopt};
  std::unique_ptr<fw::HeadlessHost> host_;
  std::uint32_t listener_ = 0;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> redials_{0};
  std::mutex mutex_;
  std::vector<std::string> reasons_;
};

TEST_F(BackendCommand, RelayListIsSavedWithOnlyItsMembers) {
  auto reply = set({{"relayUrl", "https://a.example, https://b.example,https://a.example"}});
  ASSERT_TRUE(reply.ok) << reply.text;
  const std::string site(default_site_origin());
  EXPECT_EQ(reply.value, view(site, "default", "https://a.example,https://b.example", "saved"));
  // The compact text starts with a brace and a quote, so a first member's name stands at position
  // 2. Comparing parsed values would not show the order.
  EXPECT_EQ(reply.text.find("site_origin"), 2u) << "the view lists the site first: " << reply.text;
  // The single url repeats the first entry of the list. The site was not given, so it has no
  // member in the file.
  EXPECT_EQ(testkit::read_file(file()),
            "{\n  \"relay_url\": \"https://a.example\",\n  \"relay_urls\": [\n    \"https://a.example\",\n"
            "    \"https://b.example\"\n  ]\n}");
  EXPECT_EQ(redials_.load(), 1);
  EXPECT_TRUE(reasons().empty()) << "a relay change leaves the account alone";

  auto event = host_->wait_callback(listener_);
  ASSERT_TRUE(event);
  // Listeners get the same view as the caller, so neither has to ask again.
  EXPECT_EQ(json::parse(event->body.json)["payload"], reply.value);
  EXPECT_EQ(host_->call("backend_config")->value, reply.value);
}

TEST_F(BackendCommand, SiteIsCheckedNormalisedAndSaved) {
  auto bad = set({{"siteOrigin", "https://s.example/path"}});
  EXPECT_FALSE(bad.ok);
  // On refusal the reply's value is the message itself, not an object.
  EXPECT_EQ(bad.value, "Site URL must be just the scheme and host, like https://example.com");
  auto bad_scheme = set({{"siteOrigin", "ws://s.example"}});
  EXPECT_EQ(bad_scheme.value, "Site URL must be an https URL");
  auto user = set({{"siteOrigin", "https://me@s.example"}});
  EXPECT_EQ(user.value, "Site URL needs a host and no user name");
  auto commas = set({{"relayUrl", " , ,"}});
  EXPECT_EQ(commas.value, "Relay URL is empty");
  EXPECT_FALSE(std::filesystem::exists(file())) << "a refused call changes nothing";

  auto ok = set({{"siteOrigin", "  https://S.example/ "}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.value["site_origin"]["value"], "https://s.example");
  EXPECT_EQ(testkit::read_file(file()), "{\n  \"site_origin\": \"https://s.example\"\n}");
  ASSERT_EQ(reasons().size(), 1u);
  // The reason names the host being left, here the default site, not the new one.
  EXPECT_EQ(reasons()[0], "Signed out of " + url_host(default_site_origin()) + ": the server changed.");
  // A new site redials as well, and the four refused calls before it did not.
  EXPECT_EQ(redials_.load(), 1);
}

TEST_F(BackendCommand, NothingGivenDeletesTheFile) {
  ASSERT_TRUE(set({{"siteOrigin", "https://s.example"}, {"relayUrl", "https://r.example"}}).ok);
  ASSERT_TRUE(std::filesystem::exists(file()));
  // Absent, null and blank all mean "not given". The first round removes the file, so the other
  // two also show that having nothing to delete is no error.
  for (const json& args : {json::object(), json{{"siteOrigin", nullptr}, {"relayUrl", nullptr}},
                           json{{"siteOrigin", "  "}, {"relayUrl", ""}}}) {
    SCOPED_TRACE(args.dump());
    auto reply = set(args);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(reply.value, view(std::string(default_site_origin()), "default",
                                std::string(default_relay_url()), "default"));
  }
}

TEST_F(BackendCommand, SameValuesAgainSaveAndTellButDoNotRedial) {
  ASSERT_TRUE(set({{"siteOrigin", "https://s.example"}}).ok);
  // Waits for the first change to be announced before the second call is made.
  ASSERT_TRUE(host_->wait_callback(listener_));
  const int redials = redials_.load();
  // With the file gone, finding it again afterwards proves that the second call saved, although no
  // value differed.
  std::filesystem::remove(file());

  LogCapture logs;
  auto again = set({{"siteOrigin", "https://s.example"}});
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_TRUE(host_->wait_callback(listener_));
  auto changed = logs.find("backend changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->field("site_changed"), "false");
  EXPECT_EQ(changed->field("relay_changed"), "false");
  EXPECT_EQ(redials_.load(), redials);
  // The one reason is from the first call; the repeated site signs nobody out.
  EXPECT_EQ(reasons().size(), 1u);
}

// Stands outside the fixture because that one holds the site variable unset, while here it must be
// set.
TEST(BackendEnvironment, SettingFromTheEnvironmentIsOnlyChecked) {
  TempDir data;
  ScopedEnv data_env("GW_CLIENT_DATA_DIR", data.path().string());
  ScopedEnv site_env(site_origin_variable, std::string("https://env.example"));
  ScopedEnv relay_env(relay_url_variable, std::nullopt);
  detail::reset_backend_for_tests();
  auto host = testing::start_shell();
  ASSERT_TRUE(host);
  std::atomic<int> site_changes{0};
  set_backend_effects(BackendEffects{
      .site_changed = [&](fw::AppHandle, std::string) -> asio::awaitable<void> {
        ++site_changes;
        co_return;
      },
      .relay_changed = [](fw::AppHandle) {},
  });
  // The given site is checked even though the environment's value would win anyway.
  auto bad = host->call("backend_config_set", {{"siteOrigin", "http://s.example"}});
  EXPECT_EQ(bad->value, "Site URL must use https (http only for localhost)");
  auto ok = host->call("backend_config_set",
                       {{"siteOrigin", "https://s.example"}, {"relayUrl", "https://r.example"}});
  ASSERT_TRUE(ok->ok) << ok->text;
  EXPECT_EQ(ok->value["site_origin"]["value"], "https://env.example");
  EXPECT_EQ(ok->value["site_origin"]["source"], "env");
  EXPECT_EQ(ok->value["relay_url"]["source"], "saved");
  // The valid site is accepted but not written, as the environment decides that setting. Only the
  // relay is saved.
  EXPECT_EQ(testkit::read_file(data.path() / "backend.json"),
            "{\n  \"relay_url\": \"https://r.example\"\n}");
  // The site in use was the environment's before and after, so the account had nothing to leave.
  EXPECT_EQ(site_changes.load(), 0);
  host.reset();
  set_backend_effects({});
  detail::reset_backend_for_tests();
}

// A setting taken from the environment keeps its saved value, and that is the value saved when
// the change is written: another client's save while the account left the old site stays.
TEST(BackendEnvironment, ASettingKeptAsSavedKeepsAnotherClientsLatestSave) {
  TempDir data;
  ScopedEnv data_env("GW_CLIENT_DATA_DIR", data.path().string());
  ScopedEnv site_env(site_origin_variable, std::nullopt);
  ScopedEnv relay_env(relay_url_variable, std::string("https://env-relay.example"));
  detail::reset_backend_for_tests();
  auto host = testing::start_shell();
  ASSERT_TRUE(host);
  set_backend_effects(BackendEffects{
      .site_changed = [&](fw::AppHandle, std::string) -> asio::awaitable<void> {
        // Plays the other client. This effect runs within the call and before its save, so the
        // file changes between the two.
        EXPECT_TRUE(testkit::write_file(data.path() / "backend.json",
                                        "{\n  \"relay_url\": \"https://other.example\"\n}"));
        co_return;
      },
      .relay_changed = [](fw::AppHandle) {},
  });
  auto ok = host->call("backend_config_set",
                       {{"siteOrigin", "https://s.example"}, {"relayUrl", "https://r.example"}});
  ASSERT_TRUE(ok->ok) << ok->text;
  EXPECT_EQ(testkit::read_file(data.path() / "backend.json"),
            "{\n  \"site_origin\": \"https://s.example\",\n  \"relay_url\": \"https://other.example\"\n}");
  host.reset();
  set_backend_effects({});
  detail::reset_backend_for_tests();
}

TEST_F(BackendCommand, FailedSaveIsReportedAfterTheAccountLeftTheOldSite) {
  // Kept to show below that a failed save leaves the settings in use as they were.
  auto before = host_->call("backend_config")->value;
  // The data folder's place is taken by a file, so the folder cannot be made.
  const auto blocked = data_.path() / "blocked";
  std::ofstream(blocked) << "x";
  ScopedEnv data_env("GW_CLIENT_DATA_DIR", (blocked / "inner").string());
  auto reply = set({{"siteOrigin", "https://s.example"}});
  EXPECT_FALSE(reply.ok);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the system's own error text open.
  EXPECT_EQ(reply.value.get<std::string>().rfind("saving backend.json: ", 0), 0u) << reply.text;
  EXPECT_EQ(host_->call("backend_config")->value, before);
  // The account was signed out of the site being left before the save, and stays so.
  EXPECT_EQ(reasons(), std::vector<std::string>{"Signed out of " + url_host(default_site_origin()) +
                                                ": the server changed."});
  // Redialling and telling the listeners come after the save, so neither happens when it fails.
  EXPECT_EQ(redials_.load(), 0);
  EXPECT_TRUE(host_->take_callbacks(listener_).empty());

  // A backend.json that cannot be removed.
  ScopedEnv data_env2("GW_CLIENT_DATA_DIR", data_.path().string());
  // Makes backend.json a folder with an entry in it, which a plain removal refuses.
  std::filesystem::create_directories(file() / "in-the-way");
  auto removal = set(json::object());
  EXPECT_FALSE(removal.ok);
  EXPECT_EQ(removal.value.get<std::string>().rfind("removing backend.json: ", 0), 0u) << removal.text;
}

TEST_F(BackendCommand, OverlappingCallsAreSerialised) {
  constexpr int calls = 12;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < calls; ++i) {
    // Sends without waiting, so all the calls are under way before the first reply is read.
    ids.push_back(host_->invoke("backend_config_set",
                                {{"siteOrigin", "https://s" + std::to_string(i) + ".example"}}));
  }
  std::set<std::string> sites;
  for (auto id : ids) {
    auto reply = host_->wait_reply(id);
    ASSERT_TRUE(reply && reply->ok);
    sites.insert(reply->value["site_origin"]["value"].get<std::string>());
  }
  // Each reply shows the site of its own call, not that of a later one.
  EXPECT_EQ(sites.size(), static_cast<std::size_t>(calls));
  EXPECT_EQ(max_in_flight_.load(), 1);
  // Each call started from the one before it: every call left a different site.
  const auto left = reasons();
  EXPECT_EQ(left.size(), static_cast<std::size_t>(calls));
  // The first call leaves the default site and each later one the site set just before it, so all
  // twelve reasons differ. Two calls starting from the same site would give the same text twice.
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()).size(), left.size());
  const auto current = host_->call("backend_config")->value["site_origin"]["value"];
  // Which call ran last is left open; what must hold is that the file and the settings in use
  // agree on it.
  EXPECT_EQ(json::parse(testkit::read_file(file()))["site_origin"], current);
}

}  // namespace
}  // namespace palv::shell
