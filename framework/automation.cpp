/*
 * Gathers the build setting, the command-line switch and the driver's environment variable, and
 * lets automation in when all three agree.
 */
#include "framework/automation.hpp"

#include <algorithm>
#include <cstdlib>

#ifndef PALV_ALLOW_AUTOMATION
#error "PALV_ALLOW_AUTOMATION must be defined by the build (0 or 1)"
#endif

namespace palv::fw {

AutomationDecision decide_automation(const AutomationInputs& in) {
  // Nothing was asked for, so the refusal stays empty. After this the first failing condition
  // names the reason, with the build setting ahead of the other two.
  if (!in.switch_given && !in.driver_present) return {};
  if (!in.build_allows) return {false, "this build does not allow automation"};
  if (!in.switch_given) return {false, "started by a WebDriver without the automation switch"};
  if (!in.driver_present) return {false, "the automation switch was given without a WebDriver"};
  return {true, {}};
}

bool build_allows_automation() { return PALV_ALLOW_AUTOMATION != 0; }

AutomationDecision automation_for_process(std::span<const std::string_view> args) {
  const std::string env_name(driver_env);
  const char* driver = std::getenv(env_name.c_str());
  // The switch must match a whole argument, and a variable set to an empty value counts as absent.
  return decide_automation({
      .build_allows = build_allows_automation(),
      .switch_given = std::ranges::find(args, automation_switch) != args.end(),
      .driver_present = driver != nullptr && *driver != '\0',
  });
}

}  // namespace palv::fw
