/*
 * Takes one connection from dial to end: it dials, authenticates on peer-to-peer transports,
 * exchanges hello, rates the gateway's version and then hands over to the run loop. The line pump
 * starts before the first frame is written and mails what it reads, and hello_reply_reader takes
 * those mails until the wanted reply arrives. Failures that may pass become Retry, refusals that
 * would repeat become Fatal. A gateway rated as blocking still stays connected, with its
 * subscriptions held back.
 */
#include "gateway/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "gateway/frames.hpp"
#include "gateway/line_step.hpp"
#include "gateway/log_target.hpp"

namespace palv::gateway::conn {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Each limit starts once its frame has been written, so time spent sending does not count against
// the reply. A peer target without a token (account mode) gets the longer auth wait.
constexpr auto auth_wait_token = 5s;
constexpr auto auth_wait_account = 12s;
constexpr auto hello_wait = 5s;

// Keeps the race in hello_reply_reader at two alternatives: index 0 is a mail, index 1 the
// deadline.
asio::awaitable<WrappedMail> Connection::receive_wrapped(ConnPtr c) {
  MailEvent event = co_await receive_mail(*c);
  co_return WrappedMail{std::move(event)};
}

// A timeout is flagged in timed_out as well as returned as an error, so the caller can word its
// own message; it must test the flag before the result.
asio::awaitable<Result<Json>> Connection::hello_reply_reader(ConnPtr c, std::uint64_t expected_id,
                                                             Clock::time_point deadline, bool& timed_out) {
  for (;;) {
    auto receive = receive_wrapped(c);
    // The deadline is an absolute time, so a gateway that keeps sending notifications cannot
    // extend the wait, although the sleep is made anew for each mail.
    auto sleep = c->clock().sleep_until(deadline);
    auto got = co_await (std::move(receive) || std::move(sleep));
    if (got.index() == 1) {
      timed_out = true;
      co_return err("timed out");
    }
    MailEvent& event = std::get<0>(got).event;
    // Until the run loop starts, only the line pump mails, and only lines.
    auto* l = std::get_if<LineEvent>(&event);
    if (!l) continue;
    // Counted down for every line taken, ends and errors included: the line pump may handle lines
    // in place only once no mailed line is left unhandled.
    --c->lines_mailed;
    if (l->line.kind == LineReader::Line::Kind::end) co_return err("connection closed during hello");
    if (l->line.kind == LineReader::Line::Kind::error) co_return err("read error during hello: " + l->line.text);
    if (auto reply = handshake_line_step(c->host_id(), c->in.sink, l->line.text, expected_id)) co_return std::move(*reply);
  }
}

// Closes the connection on every way out of connect_once, exceptions and cancellation included.
// Helper coroutines hold the connection by shared pointer, so dropping the local pointer alone
// would not stop them.
struct Connection::CloseOnExit {
  ConnPtr c;
  ~CloseOnExit() {
    if (c) c->close();
  }
};

// The id counter and the backoff belong to the caller and outlive the connection, so ids go on
// rising over reconnects.
asio::awaitable<SessionOutcome> Connection::connect_once(std::shared_ptr<const ActorEnvironment> env, ActorInputs& in,
                                             const GatewayTarget& target, std::uint64_t& next_id,
                                             std::chrono::milliseconds& backoff) {
  Result<GatewayTransport> dialled = co_await dial_gateway(target, env->wsl->get(), env->p2p);
  if (!dialled) co_return Retry{dialled.error()};
  // The target actually dialled decides whether auth is needed. The token is copied out first
  // because the transport is moved into the connection below.
  const bool peer = std::holds_alternative<P2pTarget>(dialled->target);
  std::optional<std::string> token;
  if (peer) token = std::get<P2pTarget>(dialled->target).token;
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(env, in, next_id, ex, std::move(dialled).value());
  CloseOnExit guard{c};
  c->spawn_helper(line_pump(c));
  Clock& clock = *env->clock;

  if (peer) {
    const bool account_mode = !token.has_value();
    const std::uint64_t id = c->take_id();
    const std::string auth = to_compact(auth_frame(id, token));
    Status sent = co_await write_frame(*c->writer, auth);
    if (!sent) co_return Retry{"failed to send auth: " + sent.error()};
    bool timed_out = false;
    const auto auth_deadline = clock.steady_now() + (account_mode ? auth_wait_account : auth_wait_token);
    auto reply = co_await hello_reply_reader(c, id, auth_deadline, timed_out);
    if (timed_out) co_return Retry{"auth handshake timed out"};
    if (!reply) co_return Retry{reply.error()};
    if (auto e = reply->find("error"); e != reply->end()) {
      const auto refused = auth_error_text(*e, account_mode);
      // The pair holds the message and whether another attempt makes sense: true ends in Retry,
      // false in Fatal.
      if (refused.second) co_return Retry{refused.first};
      co_return Fatal{refused.first};
    }
  }

  const std::uint64_t hello_id = c->take_id();
  const std::string hello = hello_frame_line(hello_id);
  Status hello_sent = co_await write_all(*c->writer, hello);
  if (!hello_sent) co_return Retry{"failed to send hello: " + hello_sent.error()};
  bool timed_out = false;
  const auto hello_deadline = clock.steady_now() + hello_wait;
  auto reply = co_await hello_reply_reader(c, hello_id, hello_deadline, timed_out);
  if (timed_out) {
    co_return Retry{"hello handshake with `" + in.host_id + "` timed out after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(hello_wait).count()) + "ms"};
  }
  if (!reply) co_return Retry{reply.error()};
  bool too_old = false;
  Json hello_result = nullptr;
  if (auto e = reply->find("error"); e != reply->end()) {
    // An unknown hello method marks an old gateway, not a failed connection, so the handshake goes
    // on without a protocol check. is_number_integer also holds for unsigned values; these are
    // ruled out before the signed read, where a huge one could wrap to a negative code.
    if (e->is_object() && e->contains("code") && e->at("code").is_number_integer() &&
        !e->at("code").is_number_unsigned() && e->at("code").get<std::int64_t>() == code_method_not_found) {
      too_old = true;
      if (auto r = reply->find("result"); r != reply->end()) hello_result = *r;
    } else {
      co_return Fatal{"gateway rejected hello: " + string_member(*e, "message").value_or("hello rejected")};
    }
  } else {
    if (auto r = reply->find("result"); r != reply->end()) hello_result = *r;
    const auto protocol = unsigned_member(hello_result, "protocol");
    if (!protocol) co_return Fatal{"hello response missing `protocol` field"};
    if (*protocol != protocol_version) {
      // The page hears of the mismatch with both numbers before the fatal end is returned.
      emit_gateway_event(in.sink, in.host_id, "gateway.protocol_mismatch",
                         Json{{"client", protocol_version}, {"gateway", *protocol}});
      co_return Fatal{"protocol mismatch: client=" + std::to_string(protocol_version) +
                      ", gateway=" + std::to_string(*protocol)};
    }
  }

  const auto gateway_version = string_member(hello_result, "gateway_version");
  // Suspends while the shipped gw's version is read through the blocking pool, so the session may
  // be cancelled before this returns.
  const std::string expected = co_await expected_gw_version(env->blocking);
  // A session abandoned while the version was read (a new target, an abort) announces nothing.
  const asio::cancellation_state after_probe = co_await asio::this_coro::cancellation_state;
  throw_if_cancelled(after_probe);
  const CompatState state = too_old ? CompatState::too_old : compare_gw_versions(gateway_version, expected);
  rate_gateway_version(*c, gateway_version, string_member(hello_result, "gateway_platform"), expected, state);
  if (too_old) {
    PALV_WARN(log_target, "gateway has no `hello` method \u2014 too old, traffic blocked", {"host_id", in.host_id});
  } else {
    PALV_INFO(log_target, "hello ok, protocol 1 negotiated", {"host_id", in.host_id});
  }
  // Goes out after "gateway.compat" and before the next line moves hello_result away. Lines mailed
  // since the hello reply are still waiting for the run loop, so they reach the page later.
  emit_gateway_event(in.sink, in.host_id, "gateway.connected", hello_result);
  c->hello_result = std::move(hello_result);
  // Only a completed handshake resets the backoff; the earlier returns leave it as it was, so
  // repeated failures keep their growing delay.
  backoff = backoff_start;
  c->blocked = is_blocking(state);
  // Requests queued during the handshake are taken only now, with the rating and blocked already
  // set, and go to the run loop in order.
  auto held = drain_handshake_queue(*c);
  if (!c->blocked) {
    queue_resubscribes(*c, "reconnect");
  } else if (!in.subscriptions.empty()) {
    PALV_INFO(log_target, "gateway blocked by version skew; holding subscriptions instead of resubscribing",
              {"host_id", in.host_id}, {"held", in.subscriptions.size()});
  }
  // Fetched ahead of the try because co_await is not allowed in a catch handler. The copy shares
  // its state with the coroutine, so it still shows a cancellation that arrives during the run
  // loop.
  const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  std::optional<SessionOutcome> outcome;
  try {
    outcome = co_await connection_run_loop(c, std::move(held));
  } catch (...) {
    // Callers in flight learn that the connection is gone, unless the session was abandoned:
    // then their replies close with the queue and they report not_connected.
    if (cancel_state.cancelled() == asio::cancellation_type::none) fail_in_flight(*c);
    throw;
  }
  // A closed queue (the host forgotten, the manager gone) is no lost connection: the callers'
  // replies close with it and they report not_connected.
  if (!std::holds_alternative<Shutdown>(*outcome)) fail_in_flight(*c);
  co_return std::move(*outcome);
}

// Sets the shared record before the event goes out, so whoever reacts to the event finds the new
// rating. The arguments are moved into the record, hence the log reads them from there.
void Connection::rate_gateway_version(Connection& c, std::optional<std::string> gateway_version,
                          std::optional<std::string> platform, const std::string& expected, CompatState state) {
  CompatRecord record{std::move(gateway_version), expected, std::move(platform), state};
  c.in.compat->set(record);
  if (state != CompatState::compatible) {
    PALV_WARN(log_target, "gateway version skew", {"host_id", c.host_id()},
              {"state", std::string(compat_state_name(state).value_or("unrated"))},
              {"gateway_version", record.gateway_version.value_or("none")}, {"expected", expected});
  }
  emit_gateway_event(c.in.sink, c.host_id(), "gateway.compat", compat_payload(record, local_platform_now()));
}

}  // namespace palv::gateway::conn
