#pragma once
// The hosts subsystem's part of the start-up: its command table.

#include "shell/setup.hpp"

namespace palv::shell {

// Adds the host commands' table to `links`. A connected machine registers its gateway's relay
// endpoint with the account.
void link_host_commands(StartupLinks& links);

}  // namespace palv::shell
