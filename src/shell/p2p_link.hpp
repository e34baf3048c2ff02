#pragma once
// The relay road's part of the start-up: the GatewayManager's peer-to-peer dialer (the
// process's shared endpoint, the account's signed-in flag, the configured relays) and the
// bodies of gw_connect_p2p and collab_link.

#include "shell/setup.hpp"

namespace palv::shell {

// Sets links.p2p_dialer and the gw_connect_p2p and collab_link bodies; call once, before the app is built.
void link_p2p(StartupLinks& links);

}  // namespace palv::shell
