#include "gateway/page_registration.hpp"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "gateway/manager.hpp"

namespace palv::gateway {

asio::awaitable<std::string> gw_events_register(GwEvents& events, GatewayManager& manager,
                                                std::shared_ptr<PageChannel> channel, std::string page,
                                                ReleaseOtherTerminals release_terminals) {
  events.set_channel(std::move(channel));
  if (release_terminals) co_await release_terminals(page);
  const bool replay_state = manager.set_current_page(page);
  std::vector<std::shared_ptr<RequestQueue>> queues = co_await manager.all_queues();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (auto& queue : queues) {
    // A stopped actor's queue refuses the message; it is skipped. A full queue (an actor that
    // cannot connect does not read it) must not hold the page's registration: the message
    // then waits for room in a task of its own. Order is kept, as a queue with waiting
    // senders takes nothing new before them.
    ActorMessage message{PageReloaded{page, replay_state}};
    auto sent = queue->try_send(std::move(message));
    if (sent.ok() || sent.error().reason() != QueueError::full) continue;
    asio::co_spawn(
        executor,
        [](std::shared_ptr<RequestQueue> q, ActorMessage held) -> asio::awaitable<void> {
          auto later = co_await q->send(std::move(held));
          (void)later;
        }(queue, ActorMessage{PageReloaded{page, replay_state}}),
        asio::detached);
  }
  co_return "null";
}

}  // namespace palv::gateway
