#pragma once
// Internals shared by the framework's own sources; not for subsystems.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app.hpp"

namespace palv::fw {

class StateRegistry {
 public:
  // Throws std::logic_error naming the type when `type` already has a state object.
  void add(const std::type_info& type, std::shared_ptr<void> value);
  void* find(const std::type_info& type) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

namespace detail {

// The one answer of a call, shared by the request and its moved-out copies.
struct CallState {
  PageRef page;
  std::uint64_t generation = 0;
  std::uint64_t call_id = 0;
  std::atomic<bool> answered{false};

  // True when this was the first answer.
  bool answer(bool ok, Body body);
};

// The calling page of a request (for channels and event listeners).
const CallState& call_state(const CommandRequest& request);

}  // namespace detail

struct EventListener {
  PageRef page;
  std::uint64_t generation = 0;
  std::string window_label;
  std::string event;
  std::optional<std::string> target;
  std::uint32_t callback = 0;
  std::uint32_t id = 0;
};

class AppCore {
 public:
  explicit AppCore(Context ctx) : context(std::move(ctx)), assets(*context.assets) {}
  // The workers stop first; the state objects then go while the io_context still exists, so
  // that their timers, sockets and pending completions never outlive it.
  ~AppCore() { stop(); }
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  Context context;
  AssetProvider assets;
  // Declared before everything that may hold asio objects, so it is destroyed last.
  std::unique_ptr<palv::Runtime> runtime;
  std::shared_ptr<StateRegistry> states;
  std::vector<Plugin> plugins;
  std::function<Status(const AppHandle&)> setup_hook;
  CommandHandler handler;
  ResourceTable resources;
  std::atomic<bool> setup_done{false};

  std::mutex loop_mutex;
  App::Loop loop;

  std::mutex pages_mutex;
  std::vector<std::weak_ptr<PageConnection>> pages;

  const Plugin* find_plugin(std::string_view key) const;

  // Runs the shutdown steps on the runtime (each waited for, within a bound), then stops the
  // runtime's threads; idempotent. Not from a runtime or blocking-pool thread.
  void stop();
  void add_shutdown_step(std::function<asio::awaitable<void>()> step);

  std::uint32_t listen(const detail::CallState& caller, std::string window_label, std::string event,
                       std::optional<std::string> target, std::uint32_t callback);
  void unlisten(const detail::CallState& caller, std::string_view event, std::uint32_t id);
  void drop_listeners(const PageConnection& page);
  // Global when `label` is empty.
  void emit_text(std::string_view label, std::string_view event, const std::string& payload_json);
  std::size_t listener_count() const;

 private:
  std::mutex stop_mutex_;
  std::vector<std::function<asio::awaitable<void>()>> shutdown_steps_;  // guarded by stop_mutex_
  bool stopped_ = false;                                                // guarded by stop_mutex_

  mutable std::mutex events_mutex_;
  std::vector<EventListener> listeners_;
  std::uint32_t next_event_id_ = 1;
};

// Event names are letters, digits and "-/:_" (bounded input for the listener table).
bool is_valid_event_name(std::string_view name);

// The plug-ins every application carries: event, app and resources.
std::vector<Plugin> builtin_plugins();

}  // namespace palv::fw
