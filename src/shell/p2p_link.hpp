#pragma once
// The relay road's part of the start-up: the GatewayManager's peer-to-peer dialer (the
// process's shared endpoint, the account's signed-in flag, the configured relays) and the
// machine commands' table (gw_connect_p2p dials through it).

#include "shell/setup.hpp"

namespace palv::shell {

// Sets links.p2p_dialer and adds the machine commands' table.
void link_p2p(StartupLinks& links);

}  // namespace palv::shell
