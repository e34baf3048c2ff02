#pragma once
// The log target of the gateway connection's files.

#include <string_view>

namespace palv::gateway {

inline constexpr std::string_view log_target = "gateway";

}  // namespace palv::gateway
