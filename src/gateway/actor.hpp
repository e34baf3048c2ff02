#pragma once
// The host actor: one task per host that runs one connection after another (dial, handshake,
// rating, re-attachment of session subscriptions, run loop), reports each end to the page as
// "gateway.connection_error" and reconnects with a backoff of 500 ms doubling to 30 s.
// Everything here runs on the one thread of the gateway executor; other tasks reach it only
// through its queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/bounded_queue.hpp"
#include "core/clock.hpp"
#include "core/notify.hpp"
#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "core/watch.hpp"
#include "core/wsl.hpp"
#include "gateway/activity.hpp"
#include "gateway/compat.hpp"
#include "gateway/connection_records.hpp"
#include "gateway/errors.hpp"
#include "gateway/events.hpp"
#include "gateway/target.hpp"
#include "gateway/transport.hpp"

namespace palv::gateway {

struct Request {
  std::string method;
  std::optional<std::string> page;
  Clock::time_point queued_at;
  nlohmann::json params;
  OneshotSender<ReplyValue> reply;
};
struct PageReloaded {
  std::string page;
  bool replay_state = false;
};
using ActorMessage = std::variant<Request, PageReloaded>;
using RequestQueue = BoundedQueue<ActorMessage>;
inline constexpr std::size_t request_queue_capacity = 256;

using CompatWatch = Watch<CompatRecord>;

// What every actor needs from the process: its clock, the blocking pool (for the shipped gw's
// version probe), this machine's gw record (read at each dial) and the peer-to-peer dialer.
struct ActorEnvironment {
  Clock* clock = nullptr;
  asio::thread_pool::executor_type blocking;
  std::shared_ptr<WslGatewaySlot> wsl;  // never null
  P2pDialer p2p;
};

// The handles an actor is started with, shared with its host entry.
struct ActorInputs {
  std::string host_id;
  EventSink sink;
  WatchReceiver<GatewayTarget> target_updates;
  std::shared_ptr<Notify> dial_now;
  std::shared_ptr<RequestQueue> requests;
  std::shared_ptr<CompatWatch> compat;
  std::shared_ptr<ActivityRecord> activity;
  Subscriptions subscriptions;
};

// Runs until a fatal failure or until the request queue is closed; returns the subscriptions.
// Runs on the gateway thread, where its callers' queued requests and its matched replies wake
// the other side inside the call.
asio::awaitable<Subscriptions> gateway_actor_loop(std::shared_ptr<const ActorEnvironment> env, ActorInputs inputs);

// The expected gw version: the shipped gw's when it reads as a version, else the client's.
asio::awaitable<std::string> expected_gw_version(asio::thread_pool::executor_type blocking);

// Backoff of the actor between failed attempts.
inline constexpr std::chrono::milliseconds backoff_start{500};
inline constexpr std::chrono::milliseconds backoff_ceiling{30000};
// Health ping period and the silence after which an unanswered ping ends the connection.
inline constexpr std::chrono::seconds health_period{3};
inline constexpr std::uint64_t health_silence_ms = 3000;

}  // namespace palv::gateway
