#include "gateway/page_registration.hpp"

#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "core/logging.hpp"
#include "core/spawn.hpp"
#include "gateway/log_target.hpp"
#include "gateway/manager.hpp"

namespace palv::gateway {

asio::awaitable<std::string> gw_events_register(GwEvents& events, GatewayManager& manager,
                                                std::shared_ptr<PageChannel> channel, std::string page,
                                                ReleaseOtherTerminals release_terminals) {
  events.set_channel(std::move(channel));
  if (release_terminals) co_await release_terminals(page);
  const bool replay_state = co_await manager.set_current_page(page);
  std::vector<std::shared_ptr<RequestQueue>> queues = co_await manager.all_queues();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Clock& clock = manager.clock();
  for (auto& queue : queues) {
    // A stopped actor's queue refuses the message; it is skipped. A full queue is waited on
    // for room, up to a limit: an actor that cannot connect does not read its queue, and it
    // must not hold the page's registration for ever. Past the limit the message waits for
    // room in a task of its own. Order is kept, as a queue with waiting senders takes nothing
    // new before them.
    ActorMessage message{PageReloaded{page, replay_state}};
    auto sent = queue->try_send(std::move(message));
    if (sent.ok() || sent.error().reason() != QueueError::full) continue;
    using namespace asio::experimental::awaitable_operators;
    auto room = queue->send(ActorMessage{PageReloaded{page, replay_state}});
    auto limit = clock.sleep_until(clock.steady_now() + page_registration_queue_wait);
    if ((co_await (std::move(room) || std::move(limit))).index() == 0) continue;
    PALV_WARN("gateway", "page registration: a machine is not reading its requests; its reload notice waits on",
              {"waited_ms", page_registration_queue_wait.count()});
    // Named locals, not temporaries of the call: g++ 12 mishandles a call's temporaries inside
    // a coroutine (here a braced argument beside a closure's; the thread sanitizer crashed).
    auto send_later = [](std::shared_ptr<RequestQueue> q, ActorMessage held) -> asio::awaitable<void> {
      auto later = co_await q->send(std::move(held));
      (void)later;
    };
    asio::awaitable<void> held = send_later(queue, ActorMessage{PageReloaded{page, replay_state}});
    const TaskFailureLog failure{.target = log_target, .message = "page registration: a held reload notice failed"};
    spawn_logged(executor, std::move(held), failure);
  }
  co_return "null";
}

}  // namespace palv::gateway
