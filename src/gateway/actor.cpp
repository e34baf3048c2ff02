/*
 * Keeps one host connected: a loop takes the current target, runs a session against it and lets
 * the outcome decide what follows. The session races a wait for a newer target, so a changed
 * target ends it. Shutdown and Fatal leave the loop, Redial dials again at once, and Retry pauses
 * first, unless a dial request or a new target cuts the pause short. next_id and backoff live in
 * the loop and go to the sessions by reference, so they carry over between connections. A separate
 * coroutine picks the gw version to rate gateways against.
 */
#include "gateway/actor.hpp"

#include <algorithm>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "core/logging.hpp"
#include "core/shipped_gw.hpp"
#include "gateway/connection.hpp"
#include "gateway/frames.hpp"
#include "gateway/log_target.hpp"

namespace palv::gateway {
namespace {

using Json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;
using namespace conn;

// The session's outcome in a struct of its own: the awaitable operators flatten variants.
struct SessionEnd {
  SessionOutcome outcome;
};

asio::awaitable<SessionEnd> run_session(std::shared_ptr<const ActorEnvironment> env, ActorInputs& in,
                                        const GatewayTarget& target, std::uint64_t& next_id,
                                        std::chrono::milliseconds& backoff) {
  // An abandoned session (a new target, an abort) ends quietly, whatever error its
  // cancellation surfaced as: no log, no event.
  const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  // Failures come back as a Retry value because the || in the loop waits for one side to succeed:
  // an escaping exception would not end the race.
  try {
    SessionOutcome outcome = co_await Connection::connect_once(env, in, target, next_id, backoff);
    co_return SessionEnd{std::move(outcome)};
  } catch (const std::system_error& e) {
    // cancel_state was taken before the session but refers to the coroutine's live state, so it
    // also shows a cancellation that surfaced as some other error.
    if (is_cancellation(e.code()) || cancel_state.cancelled() != asio::cancellation_type::none) throw;
    co_return SessionEnd{Retry{e.what()}};
  } catch (const std::exception& e) {
    if (cancel_state.cancelled() != asio::cancellation_type::none) throw;
    // A broken invariant inside one connection ends that connection, not the actor.
    PALV_ERROR(log_target, "gateway connection failed unexpectedly", {"host_id", in.host_id},
               {"err", std::string_view(e.what())});
    co_return SessionEnd{Retry{e.what()}};
  }
}

// Completes when the target watch holds a version newer than `seen`; never when it closed.
asio::awaitable<std::uint64_t> wait_redial_signal(const WatchReceiver<GatewayTarget>& watch, std::uint64_t seen) {
  auto r = co_await watch.changed(seen);
  if (r.ok()) co_return r->version;
  if (r.error() == WatchError::closed) {
    // Returning on a closed watch would look like a new target, and the loop would redial the
    // unchanged one over and over.
    Notify never;
    co_await never.notified();  // only cancellation ends this
  }
  throw std::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<std::string> expected_gw_version(asio::thread_pool::executor_type blocking) {
  // Tries the cached version first and reads on the blocking pool only when there is none.
  std::optional<std::string> read = shipped_gw_version_cached();
  if (!read) read = co_await shipped_gw_version_async(blocking);
  const std::string fallback(client_version);
  if (read) {
    // Parsing is only a check; the string is returned as it was read.
    if (parse_gw_version(*read)) co_return *read;
    PALV_DEBUG(log_target, "the shipped gw reported an unparseable version; rating gateways against the client's own version",
               {"version", *read}, {"fallback", fallback});
    co_return fallback;
  }
  if (!shipped_gw_path()) {
    PALV_DEBUG(log_target, "no shipped gw next to the client; rating gateways against the client's own version",
               {"fallback", fallback});
  } else {
    // The flag is shared by all calls in the process, so repeated failures warn once.
    static std::once_flag warned;
    std::call_once(warned, [&] {
      PALV_WARN(log_target,
                "reading the shipped gw's version failed; rating gateways against the client's own version until a retry succeeds",
                {"fallback", fallback});
    });
  }
  co_return fallback;
}

asio::awaitable<Subscriptions> gateway_actor_loop(std::shared_ptr<const ActorEnvironment> env, ActorInputs in) {
  std::uint64_t next_id = 1;
  std::chrono::milliseconds backoff = backoff_start;
  Clock& clock = *env->clock;
  for (;;) {
    const auto current = in.target_updates.get();
    // Value and version come from one locked read. If seen is 3 and a new target makes it 4 before
    // the wait starts, changed(3) completes at once and the update is not lost.
    std::uint64_t seen = current.version;
    const GatewayTarget target = clone_gateway_target(current.value);

    auto session = run_session(env, in, target, next_id, backoff);
    auto redial = wait_redial_signal(in.target_updates, seen);
    auto raced = co_await (std::move(session) || std::move(redial));
    // The version from a won redial wait is dropped; the next pass reads the target again, so
    // several quick changes lead to one dial of the latest.
    SessionOutcome outcome = raced.index() == 0 ? std::move(std::get<0>(raced).outcome) : SessionOutcome{Redial{}};
    // Cleared before the outcome is examined, so the paths that leave the loop reset it too.
    in.compat->set(CompatRecord{});

    if (std::holds_alternative<Shutdown>(outcome)) {
      PALV_INFO(log_target, "gateway actor shutting down", {"host_id", in.host_id});
      break;
    }
    if (std::holds_alternative<Redial>(outcome)) {
      emit_gateway_event(in.sink, in.host_id, "gateway.connection_error",
                         Json{{"message", "reconnecting to the machine's new address"}, {"fatal", false}});
      backoff = backoff_start;
      continue;
    }
    if (auto* f = std::get_if<Fatal>(&outcome)) {
      PALV_ERROR(log_target, "gateway actor stopping (fatal)", {"host_id", in.host_id}, {"message", f->message});
      emit_gateway_event(in.sink, in.host_id, "gateway.connection_error", Json{{"message", f->message}, {"fatal", true}});
      break;
    }
    const std::string& message = std::get<Retry>(outcome).message;
    PALV_DEBUG(log_target, "gateway connection lost, retrying", {"host_id", in.host_id}, {"message", message},
               {"backoff_ms", backoff});
    emit_gateway_event(in.sink, in.host_id, "gateway.connection_error",
                       Json{{"message", message},
                            {"fatal", false},
                            {"needs_sign_in", message == "Sign in to reach machines over the Palvenor relay"}});
    auto pause = clock.sleep_for(backoff);
    auto woken = in.dial_now->notified();
    // Still compares with the version read at the top of the pass, so a target set while the
    // session was ending cuts this pause short.
    auto retargeted = wait_redial_signal(in.target_updates, seen);
    auto waited = co_await (std::move(pause) || std::move(woken) || std::move(retargeted));
    switch (waited.index()) {
      // Only a pause that ran its full length doubles the delay: after 400 ms the next is 800 ms,
      // or backoff_ceiling if that is lower.
      case 0: backoff = std::min(backoff * 2, backoff_ceiling); break;
      case 1:
        PALV_INFO(log_target, "reconnect requested; dialing now", {"host_id", in.host_id});
        backoff = backoff_start;
        break;
      default: backoff = backoff_start; break;
    }
  }
  // Closing the queue refuses later requests; those still queued are dropped, which closes
  // their reply channels, and their callers report not_connected.
  in.requests->close();
  while (in.requests->try_receive().ok()) {
  }
  co_return std::move(in.subscriptions);
}

}  // namespace palv::gateway
