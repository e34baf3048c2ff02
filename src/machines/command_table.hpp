#pragma once
// The machine commands of the page: the account's machines, pairings, peer-to-peer connects
// and collab links.

#include "commands/command_table.hpp"
#include "machines/connect_p2p.hpp"

namespace palv::machines {

// gw_connect_p2p dials with `p2p`.
commands::CommandTable machines_commands(P2pConnectSettings p2p);

}  // namespace palv::machines
