#pragma once
// Whether a start of the program may be driven over WebDriver. A test starts the program
// through WebKitWebDriver, which sets the inspector address in the environment; the program
// then lets the driver's session in only when all three hold: this build allows it (a build
// setting that release builds turn off), the command line carries the switch, and the
// driver's environment is present. A normal run never allows it.

#include <span>
#include <string>
#include <string_view>

namespace palv::fw {

inline constexpr std::string_view automation_switch = "--automation";
// Set by WebKitWebDriver for the program it launches: where WebKit's inspector listens.
inline constexpr std::string_view driver_env = "WEBKIT_INSPECTOR_SERVER";

struct AutomationInputs {
  bool build_allows = false;
  bool switch_given = false;
  bool driver_present = false;
};

struct AutomationDecision {
  bool allowed = false;
  std::string refusal;  // why a requested automation is refused; empty when nothing was asked
};

AutomationDecision decide_automation(const AutomationInputs& in);

// True when this build allows automation at all.
bool build_allows_automation();

// The decision for this process from its arguments (argv[0] excluded) and its environment.
AutomationDecision automation_for_process(std::span<const std::string_view> args);

}  // namespace palv::fw
