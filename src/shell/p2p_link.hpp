#pragma once
// The relay road's part of the start-up: the GatewayManager's peer-to-peer dialer (the
// process's shared endpoint, the account's signed-in flag, the configured relays) and the
// body of gw_connect_p2p.

#include "shell/setup.hpp"

namespace palv::shell {

// Sets links.p2p_dialer and the gw_connect_p2p body; call once, before the app is built.
void link_p2p(StartupLinks& links);

}  // namespace palv::shell
