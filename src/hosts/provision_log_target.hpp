#pragma once
// The log target of provisioning: installing and starting gw on a host.

#include <string_view>

namespace palv::hosts {

inline constexpr std::string_view provision_log_target = "provision";

}  // namespace palv::hosts
