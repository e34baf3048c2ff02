#pragma once
// The log target of the shell's commands.

#include <string_view>

namespace palv::shell {

inline constexpr std::string_view log_target = "shell";

}  // namespace palv::shell
