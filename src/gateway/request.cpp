#include "gateway/request.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "core/logging.hpp"
#include "core/notify.hpp"
#include "gateway/deadline.hpp"
#include "gateway/frames.hpp"
#include "gateway/manager.hpp"

namespace palv::gateway {
namespace {

using Json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// What the deadline does when it fires: sleeps on while a reply line is still arriving, else
// expires the reply channel (the caller's wait then ends as a time-out) and rings `expired`
// for a caller still waiting for room in the queue.
Deadlines::OnDue deadline_action(RequestDeadline d, Clock& clock, std::shared_ptr<ActivityRecord> activity,
                                 OneshotExpiry<ReplyValue> expiry, std::shared_ptr<Notify> expired) {
  return [d, &clock, activity = std::move(activity), expiry = std::move(expiry),
          expired = std::move(expired)](Clock::time_point now) mutable -> std::optional<Clock::time_point> {
    auto next = extended_deadline(d, now, activity->last_rx_ms.load(std::memory_order_relaxed),
                                  activity->mid_frame.load(std::memory_order_relaxed), activity_clock_ms(clock));
    if (next) {
      d.deadline = *next;
      return next;
    }
    if (expiry.expire()) expired->notify_one();
    return std::nullopt;
  };
}

enum class RoomWait { queued, closed, expired };

// The queue was full: waits for room, racing the deadline. A request still waiting when the
// deadline passes is never queued.
asio::awaitable<RoomWait> send_when_room(RequestQueue& queue, ActorMessage message, Notify& expired) {
  auto send = queue.send(std::move(message));
  auto deadline = expired.notified();
  auto raced = co_await (std::move(send) || std::move(deadline));
  if (raced.index() == 1) co_return RoomWait::expired;
  auto& sent = std::get<0>(raced);
  if (sent.ok()) co_return RoomWait::queued;
  if (sent.error().reason() == QueueError::cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return RoomWait::closed;
}

ReplyValue timed_out(const std::string& host_id, const std::string& method) {
  PALV_WARN("gateway", "gw_request timed out (see the actor's queue-wait / round-trip lines above for where it sat)",
            {"host_id", host_id}, {"method", method}, {"ms", timeout_figure_ms});
  return Err(GwError{GwTimeout{host_id, timeout_figure_ms}});
}

ReplyValue not_connected(const std::string& host_id) { return Err(GwError{GwNotConnected{host_id}}); }

// A request handed to its host's queue, with what its wait needs. Built outside the coroutine:
// everything the coroutine holds lives in its frame, which asio recycles per thread only up to
// about 1 KiB (a larger one is a fresh heap block per request).
struct Queued {
  OneshotReceiver<ReplyValue> reply;
  Deadlines::Handle deadline;
  std::shared_ptr<Notify> expired;
  std::optional<ActorMessage> unsent;  // the queue was full: the request, to send when there is room
  bool closed = false;
};

std::unique_ptr<Queued> queue_request(GatewayManager& manager, const GatewayManager::HostHandles& handles,
                                      const asio::any_io_executor& ex, std::string method, Json params,
                                      std::optional<std::string> page) {
  auto channel = make_oneshot<ReplyValue>();
  Clock& clock = manager.clock();
  const RequestDeadline d = initial_deadline(clock.steady_now(), params_wait_ms(params));
  auto expired = std::make_shared<Notify>();
  Deadlines::Handle deadline =
      manager.deadlines().arm(ex, d.deadline, deadline_action(d, clock, handles.activity, channel.second.expiry(), expired));
  auto queued = std::make_unique<Queued>(Queued{std::move(channel.second), std::move(deadline), std::move(expired), std::nullopt});
  Request request{std::move(method), std::move(page), clock.steady_now(), std::move(params), std::move(channel.first)};
  auto sent = handles.requests->try_send(ActorMessage{std::move(request)});
  if (!sent.ok()) {
    if (sent.error().reason() == QueueError::closed) {
      queued->closed = true;
    } else {
      queued->unsent.emplace(std::move(sent).error().value());
    }
  }
  return queued;
}

// What the caller gets for the reply channel's outcome.
ReplyValue settled(Result<ReplyValue, OneshotError> reply, const RequestQueue& queue, const std::string& host_id,
                   const std::string& method) {
  if (reply.ok()) return std::move(reply).value();
  switch (reply.error()) {
    case OneshotError::expired: return timed_out(host_id, method);
    case OneshotError::cancelled: throw std::system_error(asio::error::operation_aborted);
    default: break;
  }
  if (queue.is_closed()) return not_connected(host_id);
  return Err(GwError{GwTransport{"gateway actor dropped the response channel"}});
}

}  // namespace

// Runs in the caller's coroutine: the request goes into the host's queue from here and the
// reply wakes this coroutine directly; the deadline is an entry of the manager's deadline
// service, not a task of its own. The work between the waits is done by the functions above,
// which keeps this frame small.
asio::awaitable<ReplyValue> gateway_request(GatewayManager& manager, std::string host_id, std::string method,
                                            Json params, std::optional<std::string> page) {
  std::optional<GatewayManager::HostHandles> handles = co_await manager.lookup(host_id);
  if (!handles) co_return not_connected(host_id);
  if (!allowed_while_blocked(method) && method != "session.detach") {
    if (auto e = gateway_blocked_error(handles->compat->get().value)) co_return Err(std::move(*e));
  }
  const std::string method_name = method;
  std::unique_ptr<Queued> queued = queue_request(manager, *handles, co_await asio::this_coro::executor,
                                                 std::move(method), std::move(params), std::move(page));
  if (queued->closed) co_return not_connected(host_id);
  if (queued->unsent) {
    const RoomWait room = co_await send_when_room(*handles->requests, std::move(*queued->unsent), *queued->expired);
    if (room == RoomWait::closed) co_return not_connected(host_id);
    if (room == RoomWait::expired) co_return timed_out(host_id, method_name);
  }
  auto reply = co_await queued->reply.receive();
  queued->deadline.reset();
  co_return settled(std::move(reply), *handles->requests, host_id, method_name);
}

asio::awaitable<Result<std::string, std::string>> gw_request(GatewayManager& manager, std::string host_id,
                                                             std::string method, Json params,
                                                             std::optional<std::string> page) {
  ReplyValue r = co_await gateway_request(manager, std::move(host_id), std::move(method), std::move(params),
                                         std::move(page));
  if (r.ok()) co_return to_compact(r.value());
  co_return Err(to_compact(gw_error_to_value(r.error())));
}

}  // namespace palv::gateway
