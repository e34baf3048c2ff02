/*
 * Reads the icon state the page reports from JSON, accepting "idle" and {"idle": null} alike, and
 * gives a reason when the value fits neither form. Applying a state has no effect here.
 */
#include "shell/app_icon.hpp"

#include <array>
#include <string>
#include <utility>

#include "framework/command.hpp"

namespace palv::shell {
namespace {

constexpr std::array<std::pair<std::string_view, AppIconState>, 5> names{{
    {"idle", AppIconState::idle},
    {"running", AppIconState::running},
    {"needs_action", AppIconState::needs_action},
    {"unread", AppIconState::unread},
    {"failed", AppIconState::failed},
}};

// Spelled out by hand, so it has to be kept in step with the table above.
constexpr std::string_view expected_names =
    "expected one of `idle`, `running`, `needs_action`, `unread`, `failed`";

Result<AppIconState> by_name(std::string_view name) {
  for (const auto& [n, state] : names) {
    if (n == name) return state;
  }
  return err("unknown variant `" + std::string(name) + "`, " + std::string(expected_names));
}

}  // namespace

Result<AppIconState> read_app_icon_state(const nlohmann::json& value) {
  if (value.is_string()) return by_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // An empty object is refused here too, which makes begin() below valid.
    if (value.size() != 1) return err("invalid value: map, expected map with a single key");
    const auto it = value.begin();
    const auto& inner = it.value();
    auto state = by_name(it.key());
    // The name is judged before its value: {"paused": 1} is reported as an unknown variant, not as
    // a wrong type.
    if (!state) return state;
    if (!inner.is_null()) {
      return err("invalid type: " + fw::detail::json_kind(inner) + ", expected unit variant");
    }
    return state;
  }
  return err("invalid type: " + fw::detail::json_kind(value) + ", expected enum AppIconState");
}

void set_app_icon(AppIconState) {}

}  // namespace palv::shell
