#include "gateway/page_registration.hpp"

#include <vector>

#include "gateway/manager.hpp"

namespace palv::gateway {

asio::awaitable<std::string> gw_events_register(GwEvents& events, GatewayManager& manager,
                                                std::shared_ptr<PageChannel> channel, std::string page,
                                                const ReleaseOtherTerminals& release_terminals) {
  events.set_channel(std::move(channel));
  if (release_terminals) co_await release_terminals(page);
  const bool replay_state = manager.set_current_page(page);
  std::vector<std::shared_ptr<RequestQueue>> queues = co_await manager.all_queues();
  for (auto& queue : queues) {
    // A stopped actor's queue refuses the message; it is skipped.
    ActorMessage message{PageReloaded{page, replay_state}};
    auto sent = co_await queue->send(std::move(message));
    (void)sent;
  }
  co_return "null";
}

}  // namespace palv::gateway
