#pragma once
// The application icon's activity state reported by the page. This platform marks no icon, so
// set_app_icon only validates the state.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace palv::shell {

enum class AppIconState { idle, running, needs_action, unread, failed };

// A string holding one of the five names, or an object whose one member is such a name with
// the value null. Names match exactly. The error is the JSON reader's reason.
Result<AppIconState> read_app_icon_state(const nlohmann::json& value);

// Validates `state`; changes nothing on this platform.
void set_app_icon(AppIconState state);

}  // namespace palv::shell
