#pragma once
// GatewayManager: the registry of gateway hosts. For each host that has been connected it
// keeps the dial target and the handles through which the rest of the client reaches the
// host's actor (its request queue, version rating, target watch, dial-now signal and receive
// activity). Created once at start-up; shared by reference for the life of the process.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/deadline_wheel.hpp"
#include "core/task.hpp"
#include "gateway/actor.hpp"
#include "gateway/live_hosts.hpp"

namespace palv::gateway {

// What a manager takes besides the runtime. The actors always run on the runtime's gateway
// thread and probe on its blocking pool, as the client runs them: a test differs only here.
struct GatewayManagerOptions {
  Clock* clock = &real_clock();
  P2pDialer p2p;  // dials peers over the relay; without one, peer targets fail to dial
};

class GatewayManager {
 public:
  GatewayManager(Runtime& runtime, GatewayManagerOptions options);
  ~GatewayManager();
  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;

  // What a request takes from a host entry, copied under the host lock.
  struct HostHandles {
    std::shared_ptr<RequestQueue> requests;
    std::shared_ptr<CompatWatch> compat;
    std::shared_ptr<ActivityRecord> activity;
  };

  Clock& clock() const { return *env_->clock; }
  // Where requests arm their deadlines: one timer for all of them on the real clock.
  Deadlines& deadlines() const { return *deadlines_; }
  // The peer-to-peer dialer, for connections of their own (terminal streams).
  const P2pDialer& p2p_dialer() const { return env_->p2p; }
  // The blocking pool, for file work of commands that reach gateways.
  asio::thread_pool::executor_type blocking_executor() const { return env_->blocking; }

  // Internals for the operations below (and tests): one lookup. A host with an entry is found
  // in a copy of its handles kept beside the map (no wait for the host lock); any other id is
  // looked up under the host lock, so that it waits for a connect under way.
  asio::awaitable<std::optional<HostHandles>> lookup(const std::string& host_id);
  asio::awaitable<std::vector<std::shared_ptr<RequestQueue>>> all_queues();
  // Replaces the current page id; true when another id was recorded before.
  bool set_current_page(const std::string& page);
  std::optional<std::string> current_page() const;

 private:
  struct HostEntry {
    GatewayTarget target;
    std::shared_ptr<RequestQueue> requests;
    TaskHandle<Subscriptions> actor;
    std::shared_ptr<CompatWatch> compat;
    WatchSender<GatewayTarget> target_updates;
    std::shared_ptr<Notify> dial_now;
    std::shared_ptr<ActivityRecord> activity;
  };
  friend asio::awaitable<void> gateway_connect(GatewayManager&, std::string, GatewayTarget, EventSink);
  friend asio::awaitable<std::optional<GatewayTarget>> gateway_target(GatewayManager&, const std::string&);
  friend asio::awaitable<void> redial_relay_gateways(GatewayManager&);
  friend asio::awaitable<bool> gateway_forget(GatewayManager&, const std::string&);
  friend asio::awaitable<void> gateway_shutdown(GatewayManager&);
  friend asio::awaitable<std::vector<LiveHost>> compatible_live_hosts(GatewayManager&);
  friend asio::awaitable<std::vector<std::string>> account_linkable_hosts(GatewayManager&);

  static bool is_idle(const HostEntry& entry);
  // Under hosts_lock_, with every change of hosts_: the handles lookup() finds without it.
  void publish(const std::string& host_id, const HostEntry& entry);
  void unpublish(const std::string& host_id);
  static void close_queue(RequestQueue& queue);

  std::shared_ptr<const ActorEnvironment> env_;
  asio::any_io_executor executor_;  // the gateway thread
  std::shared_ptr<Deadlines> deadlines_;
  AsyncMutex hosts_lock_;
  std::map<std::string, HostEntry> hosts_;  // guarded by hosts_lock_
  bool shut_down_ = false;                   // guarded by hosts_lock_: no actor starts after it
  mutable std::mutex known_mutex_;          // taken under hosts_lock_ or alone, never waited across
  std::unordered_map<std::string, HostHandles> known_;  // the handles of hosts_, guarded by known_mutex_
  mutable std::mutex page_mutex_;           // taken after hosts_lock_, never before it
  std::optional<std::string> current_page_;
};

// Makes sure `host_id` has a running actor dialling `target` (or connected to an equal one).
// A changed target is handed to the running actor; an idle actor with the same target is woken
// to dial now. Whether the dial succeeds reaches the page as events, not the caller.
asio::awaitable<void> gateway_connect(GatewayManager& manager, std::string host_id, GatewayTarget target,
                                      EventSink sink);
// A copy of the host's current target, or none for a host never connected (or forgotten).
asio::awaitable<std::optional<GatewayTarget>> gateway_target(GatewayManager& manager, const std::string& host_id);
// Wakes the idle actors of relay hosts so that they dial at once.
asio::awaitable<void> redial_relay_gateways(GatewayManager& manager);
// Removes the host's entry and aborts its actor (the forget command's part here); false when
// there was none. Requests still queued for it end with not_connected.
asio::awaitable<bool> gateway_forget(GatewayManager& manager, const std::string& host_id);
// Ends every actor and waits until each has unwound, so that no actor frame is left parked on
// a timer, a signal or a queue when the runtime stops; later connects start no actor. Requests
// still queued end with not_connected. Run it on the runtime before the runtime stops.
asio::awaitable<void> gateway_shutdown(GatewayManager& manager);

}  // namespace palv::gateway
