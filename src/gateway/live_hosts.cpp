#include "gateway/live_hosts.hpp"

#include "gateway/manager.hpp"

namespace palv::gateway {

asio::awaitable<std::vector<LiveHost>> compatible_live_hosts(GatewayManager& m) {
  std::vector<LiveHost> hosts;
  auto guard = co_await m.hosts_lock_.lock();
  for (const auto& [id, entry] : m.hosts_) {
    if (entry.actor.is_finished()) continue;
    const CompatState state = entry.compat->get().value.state;
    if (state != CompatState::compatible && state != CompatState::outdated) continue;
    hosts.push_back(LiveHost{id, std::holds_alternative<P2pTarget>(entry.target)});
  }
  co_return hosts;
}

asio::awaitable<std::vector<std::string>> account_linkable_hosts(GatewayManager& m) {
  std::vector<std::string> hosts;
  auto guard = co_await m.hosts_lock_.lock();
  for (const auto& [id, entry] : m.hosts_) {
    if (entry.actor.is_finished()) continue;
    const auto* peer = std::get_if<P2pTarget>(&entry.target);
    if (peer && !peer->token) continue;
    hosts.push_back(id);
  }
  co_return hosts;
}

}  // namespace palv::gateway
