#pragma once
// The host commands of the page: connecting, installing and updating a host's gateway.

#include "commands/command_table.hpp"
#include "hosts/hosts.hpp"

namespace palv::hosts {

// host_connect's body reaches other subsystems through `links`.
commands::CommandTable host_commands(HostCommandLinks links);

}  // namespace palv::hosts
