/*
 * Tests the allow-list that decides which commands a page may call, plus the glob matching. The
 * product's generated table is compiled once and shared by the tests that ask about real commands;
 * small hand-written tables test what compile refuses. A check takes a command key and a caller,
 * and gives back a grant with its scopes or nothing. Counts and scopes are written out here, so a
 * change to the generated grants needs the same change in these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "framework/acl.hpp"
#include "framework/generated_context.hpp"

namespace palv::fw {
namespace {

const Acl& product_acl() {
  // Built on first use. If compiling throws, the static stays uninitialised and the next test that
  // asks tries again, so each of them fails with the compile error as its message.
  static const Acl acl = [] {
    auto a = Acl::compile(generated_acl_table());
    if (!a) throw std::runtime_error(a.error());
    return std::move(a).value();
  }();
  return acl;
}

// The label and the local flag must both fit; the denied rows further down change one of them at a
// time.
const Caller main_page{"main", true};

TEST(AllowList, HoldsTheApplicationCommandsAndTheGrantedPluginCommands) {
  const auto keys = product_acl().keys();
  // The total of the per-owner counts below, so a new grant changes two numbers in this test.
  EXPECT_EQ(keys.size(), 197u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // That these are the dispatcher's commands, each granted to the page, is the shell's
  // command table test.
  // Grants per owner, counted from the keys.
  std::map<std::string, int> per_owner;
  for (auto k : keys) {
    std::string owner = "application";
    // The prefix "plugin:" has 7 characters. In "plugin:opener|open_url" the bar is at index 13,
    // so 13 - 7 = 6 characters are taken, "opener". Keys without the prefix count as the
    // application's own.
    if (k.starts_with("plugin:")) owner = std::string(k.substr(7, k.find('|') - 7));
    ++per_owner[owner];
  }
  const std::map<std::string, int> expected = {
      {"application", 76}, {"app", 8},     {"event", 4},        {"image", 5},
      {"menu", 22},        {"path", 8},    {"resources", 1},    {"tray", 12},
      {"webview", 4},      {"window", 29}, {"palv-insets", 3},  {"palv-push", 2},
      {"notification", 16}, {"opener", 2}, {"process", 1},      {"updater", 4}};
  EXPECT_EQ(per_owner, expected);
  EXPECT_EQ(product_acl().grant_count("plugin:opener|open_url"), 2u);
  EXPECT_EQ(product_acl().grant_count("host_list"), 1u);
}

TEST(AllowList, DecidesEachCallByKeyWindowAndPage) {
  struct Case {
    const char* key;
    Caller caller;
    bool granted;
  };
  // Keys compare exactly: another case, a trailing space or a lost last letter is a different
  // command and is refused. The "main2" row shows that the window label is not matched as a
  // prefix.
  const Case cases[] = {
      {"host_list", main_page, true},
      {"gw_request", main_page, true},
      {"voice_transcribe", main_page, true},
      {"plugin:window|start_dragging", main_page, true},
      {"plugin:window|inner_size", main_page, true},
      {"plugin:app|version", main_page, true},
      {"plugin:app|framework_version", main_page, true},
      {"plugin:event|listen", main_page, true},
      {"plugin:notification|notify", main_page, true},
      {"plugin:notification|is_permission_granted", main_page, true},
      {"plugin:opener|open_url", main_page, true},
      {"plugin:opener|reveal_item_in_dir", main_page, true},
      {"plugin:process|restart", main_page, true},
      {"plugin:updater|download_and_install", main_page, true},
      {"plugin:resources|close", main_page, true},
      {"plugin:palv-insets|insets", main_page, true},
      {"plugin:palv-push|register_listener", main_page, true},
      // not granted
      {"plugin:preview-pick|picked", main_page, false},
      {"plugin:window|set_title", main_page, false},
      {"plugin:window|close", main_page, false},
      {"plugin:webview|create_webview", main_page, false},
      {"plugin:process|exit", main_page, false},
      {"plugin:opener|open_path", main_page, false},
      {"plugin:app|app_hide", main_page, false},
      {"plugin:core:window|start_dragging", main_page, false},
      {"Host_list", main_page, false},
      {"host_list ", main_page, false},
      {"host_lis", main_page, false},
      {"", main_page, false},
      // a caller that is not the local page, or another window, gets nothing
      {"host_list", Caller{"main", false}, false},
      {"plugin:app|version", Caller{"main", false}, false},
      {"host_list", Caller{"other", true}, false},
      {"host_list", Caller{"main2", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.caller.window_label +
                 (c.caller.is_local ? " (local)" : " (remote)"));
    EXPECT_EQ(product_acl().check(c.key, c.caller).has_value(), c.granted);
  }
}

TEST(AllowList, OpenerCallsCarryTheCommandScopeAndTheGlobalScope) {
  auto granted = product_acl().check("plugin:opener|open_url", main_page);
  ASSERT_TRUE(granted);
  std::vector<std::string> urls;
  // An entry without an "app" gives an empty string, so its line starts with a space, as in "
  // mailto:*". The vectors compare in order, which fixes the order of the scopes as well as their
  // content.
  for (const auto& e : granted->scopes) urls.push_back(e.value("app", "") + " " + e.at("url").get<std::string>());
  const std::vector<std::string> expected = {
      " x-apple.systempreferences:com.apple.Notifications-Settings.extension",
      "inAppBrowser https://*", "inAppBrowser http://localhost:*", "inAppBrowser http://127.0.0.1:*",
      " mailto:*", " tel:*", " http://*", " https://*"};
  EXPECT_EQ(urls, expected);
  // Other commands carry no scope.
  auto plain = product_acl().check("host_list", main_page);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->scopes.empty());
}

TEST(Glob, MatchesWholeTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},          {"main", "main2", false},
      {"main", "mai", false},          {"m*", "main", true},
      {"*", "", true},                 {"https://*", "https://example.com/a?b", true},
      {"https://*", "http://example.com", false},
      {"http://localhost:*", "http://localhost:1420/x", true},
      {"http://localhost:*", "http://localhost.evil.com/", false},
      {"ma?n", "main", true},          {"*.png", "a.b.png", true},
      {"a*b*c", "aXbYbZc", true},      {"a*b*c", "aXbYbZ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

TEST(AllowList, RejectsMalformedTables) {
  const std::string_view main_only[] = {"main"};
  const AclGrant grants[] = {{main_only, true, 0}};
  // The keys are valid one by one; only their order is wrong.
  const AclKey unsorted[] = {{"b", 0, 1}, {"a", 0, 1}};
  EXPECT_FALSE(Acl::compile(AclTable{unsorted, grants, {}, {}}));
  // There is a single grant, so the pair 0, 1 stays within the table while 0, 2 reaches past its
  // end.
  const AclKey out_of_range[] = {{"a", 0, 2}};
  EXPECT_FALSE(Acl::compile(AclTable{out_of_range, grants, {}, {}}));
  // The scope tables are empty, so scope 3 refers to nothing, whereas 0 is accepted in the last
  // check.
  const AclGrant bad_scope[] = {{main_only, true, 3}};
  const AclKey one[] = {{"a", 0, 1}};
  EXPECT_FALSE(Acl::compile(AclTable{one, bad_scope, {}, {}}));
  // The counter-check: the same key and grant compile together, so the refusals above come from
  // the one entry that differs.
  EXPECT_TRUE(Acl::compile(AclTable{one, grants, {}, {}}));
}

}  // namespace
}  // namespace palv::fw
