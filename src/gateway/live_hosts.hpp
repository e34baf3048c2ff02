#pragma once
// The hosts whose gateways background copies may use: registered, with a running actor, and
// rated compatible or outdated.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace palv::gateway {

class GatewayManager;

struct LiveHost {
  std::string host_id;
  bool p2p = false;  // dialled over the relay
};

// A snapshot taken in one turn of the registry, in the registry's order.
asio::awaitable<std::vector<LiveHost>> compatible_live_hosts(GatewayManager& manager);

// The hosts the automatic account link may try: a running actor, and a target that is not a
// relay peer dialled without a pairing token (a machine known only from the account). Taken
// in one turn of the registry, in the registry's order.
asio::awaitable<std::vector<std::string>> account_linkable_hosts(GatewayManager& manager);

}  // namespace palv::gateway
