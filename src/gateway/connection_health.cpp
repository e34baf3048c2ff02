/*
 * Pings a live connection by sending a hello frame and ends the session when neither a pong nor
 * other recent traffic shows up. The ticker mails a Tick, the run loop passes it to health_tick,
 * and complete_write stamps the time once the ping has been written. A pong clears the outstanding
 * id and also re-rates the gateway's version, since the gateway may have changed under the
 * connection.
 */
#include "gateway/connection.hpp"

#include <asio/this_coro.hpp>

#include "core/logging.hpp"
#include "gateway/frames.hpp"
#include "gateway/log_target.hpp"

namespace palv::gateway::conn {
asio::awaitable<void> Connection::health_ticker(ConnPtr c) {
  try {
    auto next = c->clock().steady_now() + health_period;
    for (;;) {
      co_await c->clock().sleep_until(next);
      next += health_period;  // missed ticks are not skipped
      MailEvent event{Tick{}};
      co_await send_mail(c, std::move(event));
    }
  } catch (const std::exception&) {
  }
}

std::optional<SessionOutcome> Connection::health_tick(Connection& c) {
  release_freed_memory(c);
  std::erase_if(c.pending, [](const auto& kv) { return kv.second.reply.is_closed(); });
  // A ping still in the writer slot has no fresh ping_sent_at yet, so its timeout cannot be
  // judged.
  if (c.ping_in_slot) return std::nullopt;
  const auto now = c.clock().steady_now();
  if (!c.ping_outstanding) {
    // The ping needs the single writer slot and lets resubscribe jobs go first; when either is
    // busy, the next tick tries again.
    if (!c.outgoing && c.resubscribe_queue.empty()) {
      const std::uint64_t id = c.take_id();
      c.outgoing = OutgoingFrame{hello_frame_line(id), 0, std::nullopt, std::nullopt, id, true, false, false, {}};
      c.ping_in_slot = true;
      c.ping_outstanding = id;
    }
    return std::nullopt;
  }
  if (c.ping_sent_at && now - *c.ping_sent_at < health_period) return std::nullopt;
  const std::uint64_t last = c.in.activity->last_rx_ms.load(std::memory_order_relaxed);
  const std::uint64_t at = activity_clock_ms(c.clock());
  // Recent traffic excuses a late pong. A stamp newer than the clock reading counts as zero
  // silence: at 5000 with last 5003 gives 0, where plain unsigned subtraction would wrap to a huge
  // value.
  if (last != 0 && (at > last ? at - last : 0) < health_silence_ms) return std::nullopt;
  c.ping_outstanding.reset();
  emit_gateway_event(c.in.sink, c.host_id(), "gateway.health", Json{{"healthy", false}});
  return Retry{"health ping to `" + c.host_id() + "` timed out (no pong within " + std::to_string(health_silence_ms) + "ms)"};
}

asio::awaitable<void> Connection::handle_pong(Connection& c, const Json& reply) {
  c.ping_outstanding.reset();
  auto res = reply.find("result");
  if (res == reply.end()) co_return;
  const auto gateway_version = string_member(*res, "gateway_version");
  const CompatRecord record = c.in.compat->get().value;
  if (record.state != CompatState::unrated && record.gateway_version == gateway_version) co_return;
  const std::string expected = co_await expected_gw_version(c.env->blocking);
  // The probe suspends, so cancellation is checked before the rating or the blocked state changes.
  const asio::cancellation_state after_probe = co_await asio::this_coro::cancellation_state;
  throw_if_cancelled(after_probe);
  const CompatState state = compare_gw_versions(gateway_version, expected);
  PALV_INFO(log_target, "gateway version changed under a live connection \u2014 re-rated", {"host_id", c.host_id()},
            {"gateway_version", gateway_version.value_or("none")},
            {"state", std::string(compat_state_name(state).value_or("unrated"))});
  rate_gateway_version(c, gateway_version, string_member(*res, "gateway_platform"), expected, state);
  set_blocked(c, is_blocking(state));
}

}  // namespace palv::gateway::conn
