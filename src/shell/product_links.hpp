#pragma once
// Every subsystem's part of the start-up, as the program links them.

#include "shell/setup.hpp"

namespace palv::shell {

// The account's links, then history, peer-to-peer, hosts, telemetry, the site commands and the
// integrations, each adding its command table.
StartupLinks product_startup_links();

}  // namespace palv::shell
