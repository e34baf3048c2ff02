// Who may drive the window over WebDriver, and the rules the window keeps when its page fails.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "framework/automation.hpp"
#include "framework/page_message.hpp"
#include "framework/page_recovery.hpp"

namespace palv::fw {
namespace {

TEST(Automation, AllowedOnlyWhenBuildSwitchAndDriverAllAgree) {
  struct Case {
    const char* name;
    AutomationInputs in;
    bool allowed;
    const char* refusal;  // a part of the refusal; "" when nothing was asked
  };
  const Case cases[] = {
      {"a normal run", {true, false, false}, false, ""},
      {"driver, switch and build", {true, true, true}, true, ""},
      {"driver without the switch", {true, false, true}, false, "without the automation switch"},
      {"switch without a driver", {true, true, false}, false, "without a WebDriver"},
      {"a build that does not allow it", {false, true, true}, false, "does not allow"},
      {"a release build under a driver", {false, false, true}, false, "does not allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decide_automation(c.in);
    EXPECT_EQ(d.allowed, c.allowed);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(d.refusal.empty()) << d.refusal;
    } else {
      EXPECT_NE(d.refusal.find(c.refusal), std::string::npos) << d.refusal;
    }
  }
}

TEST(Automation, ReadsTheSwitchAndTheDriversEnvironment) {
  const std::string name(driver_env);
  ::setenv(name.c_str(), "127.0.0.1:1", 1);
  const std::string_view with[] = {"--other", automation_switch};
  const std::string_view without[] = {"--automation=1", "automation"};
  EXPECT_EQ(automation_for_process(with).allowed, build_allows_automation());
  EXPECT_FALSE(automation_for_process(without).allowed);
  ::setenv(name.c_str(), "", 1);
  EXPECT_FALSE(automation_for_process(with).allowed) << "an empty address is no driver";
  ::unsetenv(name.c_str());
  EXPECT_FALSE(automation_for_process(with).allowed);
}

// Runs in the death test's child: two tokens made with no descriptor left to open.
[[noreturn]] void make_tokens_without_descriptors() {
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(3);
  const std::string a = new_bridge_token();
  const std::string b = new_bridge_token();
  const bool zero = a.find_first_not_of('0') == std::string::npos;
  std::_Exit(a.size() == 32 && a != b && !zero ? 0 : 1);
}

TEST(BridgeToken, IsRandomEvenWhenNoFileCanBeOpened) {
  // With no descriptor left, /dev/urandom cannot be opened; the token must still be random.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(make_tokens_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(PageRecovery, BacksOffThenGivesUpAndStartsAgainAfterACalmSpell) {
  using namespace std::chrono_literals;
  PageRecovery r;
  auto t = PageRecovery::Clock::time_point{} + 1h;
  EXPECT_EQ(r.on_ended(t), 500ms);
  EXPECT_EQ(r.on_ended(t += 1s), 1000ms);
  EXPECT_EQ(r.on_ended(t += 2s), 2000ms);
  EXPECT_EQ(r.on_ended(t += 3s), std::nullopt) << "the fourth end in a row gives up";
  EXPECT_EQ(r.on_ended(t += 1s), std::nullopt);
  // A page that lived a minute since its last end starts a fresh count.
  EXPECT_EQ(r.on_ended(t += PageRecovery::calm_after), 500ms);
  r.reset();
  EXPECT_EQ(r.on_ended(t += 1s), 500ms);
}

TEST(PageRecovery, ErrorPageHasNoScriptAndLinksBackToThePage) {
  const std::string html = page_stopped_html("palvenor://localhost/index.html");
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("href=\"palvenor://localhost/index.html\""), std::string::npos);
  EXPECT_NE(html.find("Try again"), std::string::npos);
}

}  // namespace
}  // namespace palv::fw
