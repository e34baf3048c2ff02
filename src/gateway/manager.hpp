#pragma once
// GatewayManager: the registry of gateway hosts. For each host that has been connected it
// keeps the dial target, the host's running actor and the handles through which the rest of
// the client reaches that actor (its request queue, version rating, target watch, dial-now
// signal and receive activity). Created once at start-up; shared by reference for the life of
// the process.
//
// An actor of its own on the gateway thread, where its host actors run: the registry is
// touched there only, so it needs no lock. An operation called on another thread is handed
// to the gateway thread and its answer back; on the gateway thread (the page's requests) it
// runs in place. No operation waits inside its turn but the shutdown, which waits only after
// it has emptied the registry.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/clock.hpp"
#include "core/deadline_wheel.hpp"
#include "core/runtime.hpp"
#include "core/wsl.hpp"
#include "gateway/actor.hpp"
#include "gateway/live_hosts.hpp"

namespace palv::gateway {

// What a manager takes besides the runtime. The actors always run on the runtime's gateway
// thread and probe on its blocking pool, as the client runs them: a test differs only here.
struct GatewayManagerOptions {
  Clock* clock = &real_clock();
  P2pDialer p2p;  // dials peers over the relay; without one, peer targets fail to dial
  // This machine's gw as recorded from the start: none in the client, where connecting this
  // machine provisions it and records it (set_wsl_gateway); a test's stand-in gw.
  std::optional<WslGateway> wsl;
};

class GatewayManager {
 public:
  GatewayManager(Runtime& runtime, GatewayManagerOptions options);
  ~GatewayManager();
  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;

  // What a request takes from a host entry.
  struct HostHandles {
    std::shared_ptr<RequestQueue> requests;
    std::shared_ptr<CompatWatch> compat;
    std::shared_ptr<ActivityRecord> activity;
  };
  // A host whose actor runs, as the registry holds it.
  struct RunningHost {
    std::string host_id;
    GatewayTarget target;
    CompatState state = CompatState::unrated;
  };

  Clock& clock() const { return *env_->clock; }
  // Where requests arm their deadlines: one timer for all of them on the real clock.
  Deadlines& deadlines() const { return *deadlines_; }
  // The peer-to-peer dialer, for connections of their own (terminal streams).
  const P2pDialer& p2p_dialer() const { return env_->p2p; }
  // The record of the gw provisioned inside WSL, which each dial of host `local` reads (here
  // and in connections of their own); replaced whole by each successful provisioning, and
  // never emptied. Any thread.
  std::optional<WslGateway> wsl_gateway() const { return env_->wsl->get(); }
  void set_wsl_gateway(WslGateway record) { env_->wsl->set(std::move(record)); }
  // The blocking pool, for file work of commands that reach gateways.
  asio::thread_pool::executor_type blocking_executor() const { return env_->blocking; }

  // The host's handles, none for a host never connected (or forgotten).
  asio::awaitable<std::optional<HostHandles>> lookup(std::string host_id);
  asio::awaitable<std::vector<std::shared_ptr<RequestQueue>>> all_queues();
  // The hosts whose actors run, in the registry's order.
  asio::awaitable<std::vector<RunningHost>> running_hosts();
  // Replaces the current page id; true when another id was recorded before.
  asio::awaitable<bool> set_current_page(std::string page);

 private:
  struct ActorRun;
  struct HostEntry {
    GatewayTarget target;
    std::shared_ptr<RequestQueue> requests;
    std::shared_ptr<ActorRun> actor;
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

  // Runs `step` (a plain function of the registry) on the gateway thread and gives its result.
  template <class Step>
  auto in_turn(Step step) -> asio::awaitable<decltype(step())>;
  bool on_gateway_thread() const;

  void connect_here(std::string host_id, GatewayTarget target, EventSink sink);
  bool forget_here(const std::string& host_id);
  std::vector<std::shared_ptr<ActorRun>> end_all_here();
  std::shared_ptr<ActorRun> start_actor(ActorInputs inputs);
  static bool is_idle(const HostEntry& entry);
  // Closes the entry's queue (callers whose replies the aborted actor drops then find it
  // closed and report not_connected, whatever point its unwinding has reached) and aborts
  // its actor.
  static void end_entry(HostEntry& entry);

  std::shared_ptr<const ActorEnvironment> env_;
  asio::any_io_executor executor_;  // the gateway thread
  std::shared_ptr<Deadlines> deadlines_;
  std::map<std::string, HostEntry> hosts_;
  bool shut_down_ = false;  // no actor starts after it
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
