#pragma once
// AppHandle: the application as commands, plug-ins and background tasks reach it. Cheap to copy,
// usable from any thread. State objects are reached by type; events go to every window or to
// one window label; the async runtime and the blocking pool are the application's.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

namespace palv {
class Runtime;
}

namespace palv::fw {

struct AppConfig;
class AppCore;
class ResourceTable;

// The readable name of a C++ type, as used in programming-error messages.
std::string type_name(const std::type_info& type);

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The state object registered for T. Asking for a type that was never registered is a
  // programming error: throws std::logic_error naming the type.
  template <typename T>
  T& state() const {
    return *static_cast<T*>(state_or_throw(typeid(T)));
  }
  // The state object registered for T, or nullptr.
  template <typename T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  // Registers `value` as the state object for T; it lives as long as the application. A second
  // registration of one type is a programming error: throws std::logic_error naming the type.
  template <typename T>
  T& manage(std::shared_ptr<T> value) const {
    T* raw = value.get();
    add_state(typeid(T), std::shared_ptr<void>(std::move(value)));
    return *raw;
  }

  // Runs `step` on the runtime when the application ends, before the runtime's threads stop,
  // and waits for it: the place to end tasks that would otherwise stay parked on timers or
  // signals the stopped runtime never fires. Steps run last registered first. `step` must not
  // be a coroutine lambda with captures (it would outlive them): call a coroutine function.
  void on_shutdown(std::function<asio::awaitable<void>()> step) const;

  // Delivers `event` with `payload` to every listener of every window.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload already held as JSON text (passed through without parsing).
  void emit_json_text(std::string_view event, std::string payload_json) const;
  // Delivers `event` to the listeners of the window `label` only.
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;

  palv::Runtime& runtime() const;
  asio::any_io_executor executor() const;
  asio::thread_pool::executor_type blocking_executor() const;
  // Runs `fn` on the main (window-system) thread; never waits for it.
  void ui_post(std::function<void()> fn) const;

  const AppConfig& config() const;
  ResourceTable& resources() const;

  // Ends the main loop with `code` / restarts the program (the runner decides how).
  void exit(int code) const;
  void restart() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void* find_state(const std::type_info& type) const;
  void* state_or_throw(const std::type_info& type) const;
  void add_state(const std::type_info& type, std::shared_ptr<void> value) const;

  std::shared_ptr<AppCore> core_;
};

// Objects that the page holds by resource id (an update found by the updater, ...), released
// through the resources plug-in's `close`. Thread-safe.
class ResourceTable {
 public:
  template <typename T>
  std::uint32_t add(std::shared_ptr<T> value) {
    return add_erased(typeid(T), std::shared_ptr<void>(std::move(value)));
  }
  // The resource `rid` when it exists and holds a T; nullptr otherwise.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    return std::static_pointer_cast<T>(get_erased(typeid(T), rid));
  }
  bool close(std::uint32_t rid);
  std::size_t size() const;

  ResourceTable();
  ~ResourceTable();
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

 private:
  std::uint32_t add_erased(const std::type_info& type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_erased(const std::type_info& type, std::uint32_t rid) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palv::fw
