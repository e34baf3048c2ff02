/*
 * Both queries filter copies that running_hosts collects in one turn, so a host may have ended or
 * changed its rating before the caller uses the result.
 */
#include "gateway/live_hosts.hpp"

#include "gateway/manager.hpp"

namespace palv::gateway {

asio::awaitable<std::vector<LiveHost>> compatible_live_hosts(GatewayManager& m) {
  std::vector<LiveHost> hosts;
  for (const auto& h : co_await m.running_hosts()) {
    if (h.state != CompatState::compatible && h.state != CompatState::outdated) continue;
    hosts.push_back(LiveHost{h.host_id, std::holds_alternative<P2pTarget>(h.target)});
  }
  co_return hosts;
}

asio::awaitable<std::vector<std::string>> account_linkable_hosts(GatewayManager& m) {
  std::vector<std::string> hosts;
  for (const auto& h : co_await m.running_hosts()) {
    const auto* peer = std::get_if<P2pTarget>(&h.target);
    // A null peer means another kind of target, which stays in; the rating is not looked at here.
    if (peer && !peer->token) continue;
    hosts.push_back(h.host_id);
  }
  co_return hosts;
}

}  // namespace palv::gateway
