#include "gateway/manager.hpp"

#include <atomic>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging.hpp"

namespace palv::gateway {

// One run of a host's actor, touched on the gateway thread only.
struct GatewayManager::ActorRun {
  explicit ActorRun(const asio::any_io_executor& executor) : ended(executor, 1) {}

  asio::cancellation_signal abort_signal;
  // Set where the abort is asked for, which is another thread for the destructor.
  std::atomic<bool> abort_requested{false};
  bool finished = false;
  std::optional<Subscriptions> output;  // what the actor returned when it ended of itself
  // Capacity 1, sent once when the actor has unwound: what the shutdown waits for. (asio
  // 1.22 cannot instantiate a channel of a bare error code, hence the flag.)
  asio::experimental::channel<void(asio::error_code, bool)> ended;

  void finish(std::optional<Subscriptions> out) {
    finished = true;
    output = std::move(out);
    (void)ended.try_send(asio::error_code{}, true);
  }
};

template <class Step>
auto GatewayManager::in_turn(Step step) -> asio::awaitable<decltype(step())> {
  using R = decltype(step());
  if (on_gateway_thread()) co_return step();
  // The caller's cancellation stays with the caller: a turn is short and runs to its end.
  // (Every closure here is a named local: g++ 12 destroys a closure temporary inside a
  // co_await expression twice.)
  auto turn = [step = std::move(step)]() mutable -> asio::awaitable<R> { co_return step(); };
  // co_spawn itself, here and below: the caller awaits the turn's result.
  co_return co_await asio::co_spawn(executor_, std::move(turn),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

bool GatewayManager::on_gateway_thread() const {
  const auto* io = executor_.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

GatewayManager::GatewayManager(Runtime& runtime, GatewayManagerOptions options)
    : env_(std::make_shared<const ActorEnvironment>(
          ActorEnvironment{options.clock, runtime.blocking_executor(),
                           std::make_shared<WslGatewaySlot>(std::move(options.wsl)), std::move(options.p2p)})),
      executor_(runtime.gateway_executor()),
      deadlines_(make_deadlines(*env_->clock, executor_)) {}

// Without gateway_shutdown first, the aborts may never run: they are posted to the runtime.
GatewayManager::~GatewayManager() {
  for (auto& [id, entry] : hosts_) end_entry(entry);
}

bool GatewayManager::is_idle(const HostEntry& entry) {
  return entry.compat->get().value.state == CompatState::unrated;
}

void GatewayManager::end_entry(HostEntry& entry) {
  entry.requests->close();
  while (entry.requests->try_receive().ok()) {
  }
  // Posted after the start, and so run after it: an abort asked for inside one of the actor's
  // own steps (a caller its reply woke), or on another thread (the destructor), reaches the
  // actor on the gateway thread once that step is over.
  entry.actor->abort_requested = true;
  asio::post(entry.actor->ended.get_executor(), [run = entry.actor] {
    if (!run->finished) run->abort_signal.emit(asio::cancellation_type::terminal);
  });
}

std::shared_ptr<GatewayManager::ActorRun> GatewayManager::start_actor(ActorInputs inputs) {
  auto run = std::make_shared<ActorRun>(executor_);
  // Posted, so that the actor's first steps never run inside the registry's turn.
  asio::post(executor_, [run, env = env_, inputs = std::move(inputs)]() mutable {
    // Aborted before it first ran: the actor never starts.
    if (run->abort_requested) {
      run->finish(std::nullopt);
      return;
    }
    // co_spawn itself: the end handler keeps the subscriptions the actor returns.
    asio::co_spawn(run->ended.get_executor(), gateway_actor_loop(std::move(env), std::move(inputs)),
                   asio::bind_cancellation_slot(run->abort_signal.slot(),
                                                [run](std::exception_ptr failed, Subscriptions out) {
                                                  if (failed) {
                                                    run->finish(std::nullopt);
                                                  } else {
                                                    run->finish(std::move(out));
                                                  }
                                                }));
  });
  return run;
}

void GatewayManager::connect_here(std::string host_id, GatewayTarget target, EventSink sink) {
  if (shut_down_) {
    PALV_INFO("gateway", "the client is ending; no new connection", {"host_id", host_id});
    return;
  }
  Subscriptions carried;
  if (auto it = hosts_.find(host_id); it != hosts_.end()) {
    HostEntry& entry = it->second;
    if (!entry.actor->finished) {
      if (target_eq(entry.target, target)) {
        if (is_idle(entry)) entry.dial_now->notify_one();
      } else {
        PALV_INFO("gateway", "gateway target changed; redialing", {"host_id", host_id});
        entry.target = clone_gateway_target(target);
        entry.target_updates.set(std::move(target));
      }
      return;
    }
    if (entry.actor->output) carried = std::move(*entry.actor->output);
    hosts_.erase(it);
    if (current_page_) {
      std::erase_if(carried, [&](const auto& kv) { return kv.second.page && *kv.second.page != *current_page_; });
    }
  }
  auto requests = std::make_shared<RequestQueue>(request_queue_capacity);
  auto compat = std::make_shared<CompatWatch>(CompatRecord{});
  auto target_watch = make_watch<GatewayTarget>(clone_gateway_target(target));
  auto dial_now = std::make_shared<Notify>();
  auto activity = std::make_shared<ActivityRecord>();
  auto actor = start_actor(ActorInputs{host_id, std::move(sink), std::move(target_watch.second), dial_now, requests,
                                       compat, activity, std::move(carried)});
  hosts_.emplace(std::move(host_id), HostEntry{std::move(target), std::move(requests), std::move(actor),
                                               std::move(compat), std::move(target_watch.first), std::move(dial_now),
                                               std::move(activity)});
}

bool GatewayManager::forget_here(const std::string& host_id) {
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) return false;
  HostEntry entry = std::move(it->second);
  hosts_.erase(it);
  end_entry(entry);
  return true;
}

std::vector<std::shared_ptr<GatewayManager::ActorRun>> GatewayManager::end_all_here() {
  shut_down_ = true;
  std::map<std::string, HostEntry> ending;
  ending.swap(hosts_);
  std::vector<std::shared_ptr<ActorRun>> runs;
  for (auto& [id, entry] : ending) {
    end_entry(entry);
    runs.push_back(entry.actor);
  }
  return runs;
}

asio::awaitable<std::optional<GatewayManager::HostHandles>> GatewayManager::lookup(std::string host_id) {
  auto step = [this, host_id = std::move(host_id)]() -> std::optional<HostHandles> {
    auto it = hosts_.find(host_id);
    if (it == hosts_.end()) return std::nullopt;
    return HostHandles{it->second.requests, it->second.compat, it->second.activity};
  };
  co_return co_await in_turn(std::move(step));
}

asio::awaitable<std::vector<std::shared_ptr<RequestQueue>>> GatewayManager::all_queues() {
  auto step = [this] {
    std::vector<std::shared_ptr<RequestQueue>> out;
    out.reserve(hosts_.size());
    for (auto& [id, entry] : hosts_) out.push_back(entry.requests);
    return out;
  };
  co_return co_await in_turn(std::move(step));
}

asio::awaitable<std::vector<GatewayManager::RunningHost>> GatewayManager::running_hosts() {
  auto step = [this] {
    std::vector<RunningHost> out;
    for (const auto& [id, entry] : hosts_) {
      if (entry.actor->finished) continue;
      out.push_back(RunningHost{id, clone_gateway_target(entry.target), entry.compat->get().value.state});
    }
    return out;
  };
  co_return co_await in_turn(std::move(step));
}

asio::awaitable<bool> GatewayManager::set_current_page(std::string page) {
  auto step = [this, page = std::move(page)] {
    const bool changed = current_page_.has_value() && *current_page_ != page;
    current_page_ = page;
    return changed;
  };
  co_return co_await in_turn(std::move(step));
}

asio::awaitable<void> gateway_connect(GatewayManager& m, std::string host_id, GatewayTarget target, EventSink sink) {
  auto step = [&m, host_id = std::move(host_id), target = std::move(target), sink = std::move(sink)]() mutable {
    m.connect_here(std::move(host_id), std::move(target), std::move(sink));
  };
  co_await m.in_turn(std::move(step));
}

asio::awaitable<std::optional<GatewayTarget>> gateway_target(GatewayManager& m, const std::string& host_id) {
  auto step = [&m, host_id]() -> std::optional<GatewayTarget> {
    auto it = m.hosts_.find(host_id);
    if (it == m.hosts_.end()) return std::nullopt;
    return clone_gateway_target(it->second.target);
  };
  co_return co_await m.in_turn(std::move(step));
}

asio::awaitable<void> redial_relay_gateways(GatewayManager& m) {
  auto step = [&m] {
    for (auto& [id, entry] : m.hosts_) {
      if (is_relay_target(entry.target) && GatewayManager::is_idle(entry)) entry.dial_now->notify_one();
    }
  };
  co_await m.in_turn(std::move(step));
}

asio::awaitable<bool> gateway_forget(GatewayManager& m, const std::string& host_id) {
  auto step = [&m, host_id] { return m.forget_here(host_id); };
  co_return co_await m.in_turn(std::move(step));
}

namespace {

template <class Runs>
asio::awaitable<void> wait_until_ended(Runs runs) {
  for (auto& run : runs) {
    if (!run->finished) co_await run->ended.async_receive(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> gateway_shutdown(GatewayManager& m) {
  auto step = [&m] { return m.end_all_here(); };
  auto runs = co_await m.in_turn(std::move(step));
  // The ends are read on the gateway thread, where they are sent.
  co_await asio::co_spawn(m.executor_, wait_until_ended(std::move(runs)),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace palv::gateway
