#include "gateway/request.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "gateway/deadline.hpp"
#include "gateway/frames.hpp"
#include "gateway/manager.hpp"

namespace palv::gateway {
namespace {

using Json = nlohmann::json;

struct RequestState {
  bool finished = false;
  bool timed_out = false;
  asio::cancellation_signal request_cancel;
  asio::cancellation_signal watcher_cancel;
};

// Sleeps to the deadline; extends it while a reply line is still arriving; on the final
// expiry marks the request timed out and cancels its branch. Runs on the request's strand.
asio::awaitable<void> deadline_watcher(std::shared_ptr<RequestState> state, Clock& clock, RequestDeadline d,
                                       std::shared_ptr<ActivityRecord> activity) {
  try {
    for (;;) {
      co_await clock.sleep_until(d.deadline);
      if (state->finished) co_return;
      auto next = extended_deadline(d, clock.steady_now(), activity->last_rx_ms.load(std::memory_order_relaxed),
                                    activity->mid_frame.load(std::memory_order_relaxed), activity_clock_ms(clock));
      if (next) {
        d.deadline = *next;
        continue;
      }
      state->timed_out = true;
      state->request_cancel.emit(asio::cancellation_type::terminal);
      co_return;
    }
  } catch (const std::exception&) {
  }
}

// The request branch: queue the message, then wait for the reply. None when cancelled.
asio::awaitable<std::optional<ReplyValue>> request_branch(std::shared_ptr<RequestQueue> queue, Clock& clock,
                                                          std::string host_id, std::string method, Json params,
                                                          std::optional<std::string> page) {
  auto channel = make_oneshot<ReplyValue>();
  OneshotReceiver<ReplyValue> rx = std::move(channel.second);
  Request request{std::move(method), std::move(page), clock.steady_now(), std::move(params), std::move(channel.first)};
  ActorMessage message{std::move(request)};
  auto sent = co_await queue->send(std::move(message));
  if (!sent.ok()) {
    if (sent.error().reason() == QueueError::cancelled) co_return std::nullopt;
    co_return ReplyValue(Err(GwError{GwNotConnected{host_id}}));
  }
  auto reply = co_await rx.receive();
  if (reply.ok()) co_return std::move(reply).value();
  if (reply.error() == OneshotError::cancelled) co_return std::nullopt;
  if (queue->is_closed()) co_return ReplyValue(Err(GwError{GwNotConnected{host_id}}));
  co_return ReplyValue(Err(GwError{GwTransport{"gateway actor dropped the response channel"}}));
}

asio::awaitable<std::optional<ReplyValue>> run_request(GatewayManager::HostHandles handles, Clock& clock,
                                                       std::string host_id, std::string method, Json params,
                                                       std::optional<std::string> page) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RequestState>();
  // A caller that gives up cancels this coroutine: pass that on to the branch, which then
  // leaves the queue (nothing queued) or closes its reply channel.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.slot().is_connected()) {
    caller.slot().assign([state](asio::cancellation_type type) { state->request_cancel.emit(type); });
  }
  const auto d = initial_deadline(clock.steady_now(), params_wait_ms(params));
  auto watcher = deadline_watcher(state, clock, d, handles.activity);
  asio::co_spawn(ex, std::move(watcher),
                 asio::bind_cancellation_slot(state->watcher_cancel.slot(), [state](std::exception_ptr) {}));
  const std::string method_copy = method;
  auto branch = request_branch(handles.requests, clock, host_id, std::move(method), std::move(params), std::move(page));
  auto token = asio::bind_cancellation_slot(state->request_cancel.slot(), asio::use_awaitable);
  std::optional<ReplyValue> out = co_await asio::co_spawn(ex, std::move(branch), token);
  if (caller.slot().is_connected()) caller.slot().clear();
  state->finished = true;
  state->watcher_cancel.emit(asio::cancellation_type::terminal);
  if (out && !state->timed_out) co_return out;
  if (!state->timed_out) co_return out;  // the caller itself was cancelled
  PALV_WARN("gateway", "gw_request timed out (see the actor's queue-wait / round-trip lines above for where it sat)",
            {"host_id", host_id}, {"method", method_copy}, {"ms", timeout_figure_ms});
  co_return ReplyValue(Err(GwError{GwTimeout{host_id, timeout_figure_ms}}));
}

}  // namespace

asio::awaitable<ReplyValue> gateway_request(GatewayManager& manager, std::string host_id, std::string method,
                                            Json params, std::optional<std::string> page) {
  std::optional<GatewayManager::HostHandles> handles = co_await manager.lookup(host_id);
  if (!handles) co_return Err(GwError{GwNotConnected{std::move(host_id)}});
  if (!allowed_while_blocked(method) && method != "session.detach") {
    if (auto e = gateway_blocked_error(handles->compat->get().value)) co_return Err(std::move(*e));
  }
  // The deadline watcher and the request branch share a strand of their own, so that the
  // watcher may cancel the branch while it keeps its place in the queue across extensions.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto body = run_request(std::move(*handles), manager.clock(), host_id, std::move(method), std::move(params),
                          std::move(page));
  std::optional<ReplyValue> out = co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  if (!out) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*out);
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
