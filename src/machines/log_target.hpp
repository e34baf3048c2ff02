#pragma once
// The log target of the machine list's files.

#include <string_view>

namespace palv::machines {

inline constexpr std::string_view log_target = "machines";

}  // namespace palv::machines
