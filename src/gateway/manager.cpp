#include "gateway/manager.hpp"

#include "core/logging.hpp"

namespace palv::gateway {

GatewayManager::GatewayManager(Runtime& runtime, GatewayManagerOptions options)
    : env_(std::make_shared<const ActorEnvironment>(
          ActorEnvironment{options.clock, runtime.blocking_executor(), std::move(options.p2p)})),
      executor_(runtime.gateway_executor()),
      deadlines_(make_deadlines(*env_->clock, executor_)) {}

// The queue closes before the abort: callers whose replies the aborted actor drops then find
// it closed and report not_connected, whatever point the actor's unwinding has reached.
// Without gateway_shutdown first, the aborts may never run: they are posted to the runtime.
GatewayManager::~GatewayManager() {
  for (auto& [id, entry] : hosts_) {
    close_queue(*entry.requests);
    entry.actor.abort();
  }
}

bool GatewayManager::is_idle(const HostEntry& entry) {
  return entry.compat->get().value.state == CompatState::unrated;
}

void GatewayManager::close_queue(RequestQueue& queue) {
  queue.close();
  while (queue.try_receive().ok()) {
  }
}

void GatewayManager::publish(const std::string& host_id, const HostEntry& entry) {
  std::lock_guard lock(known_mutex_);
  known_[host_id] = HostHandles{entry.requests, entry.compat, entry.activity};
}

void GatewayManager::unpublish(const std::string& host_id) {
  std::lock_guard lock(known_mutex_);
  known_.erase(host_id);
}

asio::awaitable<std::optional<GatewayManager::HostHandles>> GatewayManager::lookup(const std::string& host_id) {
  {
    std::lock_guard lock(known_mutex_);
    if (auto it = known_.find(host_id); it != known_.end()) co_return it->second;
  }
  auto guard = co_await hosts_lock_.lock();
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) co_return std::nullopt;
  co_return HostHandles{it->second.requests, it->second.compat, it->second.activity};
}

asio::awaitable<std::vector<std::shared_ptr<RequestQueue>>> GatewayManager::all_queues() {
  auto guard = co_await hosts_lock_.lock();
  std::vector<std::shared_ptr<RequestQueue>> out;
  out.reserve(hosts_.size());
  for (auto& [id, entry] : hosts_) out.push_back(entry.requests);
  co_return out;
}

bool GatewayManager::set_current_page(const std::string& page) {
  std::lock_guard lock(page_mutex_);
  const bool changed = current_page_.has_value() && *current_page_ != page;
  current_page_ = page;
  return changed;
}

std::optional<std::string> GatewayManager::current_page() const {
  std::lock_guard lock(page_mutex_);
  return current_page_;
}

asio::awaitable<void> gateway_connect(GatewayManager& m, std::string host_id, GatewayTarget target, EventSink sink) {
  auto guard = co_await m.hosts_lock_.lock();
  if (m.shut_down_) {
    PALV_INFO("gateway", "the client is ending; no new connection", {"host_id", host_id});
    co_return;
  }
  Subscriptions carried;
  if (auto it = m.hosts_.find(host_id); it != m.hosts_.end()) {
    auto& entry = it->second;
    if (!entry.actor.is_finished()) {
      if (target_eq(entry.target, target)) {
        if (GatewayManager::is_idle(entry)) entry.dial_now->notify_one();
      } else {
        PALV_INFO("gateway", "gateway target changed; redialing", {"host_id", host_id});
        entry.target = clone_gateway_target(target);
        entry.target_updates.set(std::move(target));
      }
      co_return;
    }
    GatewayManager::HostEntry old = std::move(entry);
    m.hosts_.erase(it);
    m.unpublish(host_id);
    Result<Subscriptions, TaskError> output = co_await old.actor.join();
    if (output.ok()) carried = std::move(output).value();
    if (auto page = m.current_page()) {
      std::erase_if(carried, [&](const auto& kv) { return kv.second.page && *kv.second.page != *page; });
    }
  }
  auto requests = std::make_shared<RequestQueue>(request_queue_capacity);
  auto compat = std::make_shared<CompatWatch>(CompatRecord{});
  auto target_watch = make_watch<GatewayTarget>(clone_gateway_target(target));
  WatchSender<GatewayTarget> target_tx = std::move(target_watch.first);
  WatchReceiver<GatewayTarget> target_rx = std::move(target_watch.second);
  auto dial_now = std::make_shared<Notify>();
  auto activity = std::make_shared<ActivityRecord>();
  ActorInputs inputs{host_id, std::move(sink), target_rx, dial_now, requests, compat, activity, std::move(carried)};
  auto actor = spawn_task<Subscriptions>(m.executor_, gateway_actor_loop(m.env_, std::move(inputs)), TaskPlacement::one_thread);
  auto placed = m.hosts_.emplace(host_id, GatewayManager::HostEntry{std::move(target), requests, std::move(actor),
                                                                    compat, std::move(target_tx), dial_now, activity});
  m.publish(host_id, placed.first->second);
}

asio::awaitable<std::optional<GatewayTarget>> gateway_target(GatewayManager& m, const std::string& host_id) {
  auto guard = co_await m.hosts_lock_.lock();
  auto it = m.hosts_.find(host_id);
  if (it == m.hosts_.end()) co_return std::nullopt;
  co_return clone_gateway_target(it->second.target);
}

asio::awaitable<void> redial_relay_gateways(GatewayManager& m) {
  auto guard = co_await m.hosts_lock_.lock();
  for (auto& [id, entry] : m.hosts_) {
    if (is_relay_target(entry.target) && GatewayManager::is_idle(entry)) entry.dial_now->notify_one();
  }
}

asio::awaitable<bool> gateway_forget(GatewayManager& m, const std::string& host_id) {
  auto guard = co_await m.hosts_lock_.lock();
  auto it = m.hosts_.find(host_id);
  if (it == m.hosts_.end()) co_return false;
  GatewayManager::HostEntry entry = std::move(it->second);
  m.hosts_.erase(it);
  m.unpublish(host_id);
  GatewayManager::close_queue(*entry.requests);
  entry.actor.abort();
  co_return true;
}

asio::awaitable<void> gateway_shutdown(GatewayManager& m) {
  std::map<std::string, GatewayManager::HostEntry> ending;
  {
    auto guard = co_await m.hosts_lock_.lock();
    m.shut_down_ = true;
    ending.swap(m.hosts_);
    for (const auto& [id, entry] : ending) m.unpublish(id);
  }
  for (auto& [id, entry] : ending) {
    GatewayManager::close_queue(*entry.requests);
    entry.actor.abort();
  }
  // Outside the host lock, so that lookups waiting for it find no host instead of waiting.
  for (auto& [id, entry] : ending) {
    Result<Subscriptions, TaskError> ended = co_await entry.actor.join();
    (void)ended;
  }
}

}  // namespace palv::gateway
