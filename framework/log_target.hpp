#pragma once
// The log target of the framework's files.

#include <string_view>

namespace palv::fw {

inline constexpr std::string_view log_target = "framework";

}  // namespace palv::fw
