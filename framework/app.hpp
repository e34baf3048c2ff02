#pragma once
// The application model: a builder with plug-ins in order, a setup hook, state objects by type
// and the command handler; built with the generated context into an App, which a runner (the
// window in run.hpp, or the headless host) drives.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "framework/acl.hpp"
#include "framework/app_handle.hpp"
#include "framework/assets.hpp"
#include "framework/command.hpp"
#include "framework/config.hpp"
#include "framework/page.hpp"

namespace palv::fw {

// Everything fixed when the program is built.
struct Context {
  AppConfig config;
  Acl acl;
  const AssetPack* assets = nullptr;
  // The window icon as a raw 32 x 32 RGBA image (4,096 bytes), or empty for none.
  std::span<const std::uint8_t> window_icon;
};

// Builds a context from configuration JSON, an allow-list table and an asset pack; throws
// std::runtime_error when the configuration or the table is malformed.
Context make_context(std::string_view app_config_json, const AclTable& acl, const AssetPack& assets);

// A plug-in: commands reached as "plugin:<key>|<command>", and a set-up run once, in the
// order of registration, when the application is built.
struct Plugin {
  std::string key;
  std::map<std::string, CommandHandler, std::less<>> commands;
  std::function<Status(const AppHandle&)> setup;
};

class StateRegistry;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // Adds a plug-in after those already added. A second plug-in with the same key is a
  // programming error (std::logic_error naming the key).
  AppBuilder& plugin(Plugin plugin);
  // The hook run once on the main thread when the application starts, before the page loads.
  AppBuilder& setup(std::function<Status(const AppHandle&)> hook);
  // The application's command handler: every call that passed the access check and is not a
  // plug-in command.
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& runtime_options(palv::RuntimeOptions options);

  // Registers a state object for T (std::logic_error naming the type if T already has one).
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    add_state(typeid(T), std::shared_ptr<void>(std::move(value)));
    return *this;
  }

  // Creates the runtime and runs the plug-ins' set-ups in order. The builder is spent.
  Result<class App, std::string> build(Context context);

 private:
  void add_state(const std::type_info& type, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One call as the page sent it.
struct Invoke {
  std::uint64_t call_id = 0;
  std::string command;
  Payload payload = nlohmann::json::object();
  Headers headers;
  bool is_local = false;  // the runner's verdict on the calling document
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  AppHandle handle() const { return AppHandle(core_); }
  const Context& context() const;
  const AssetProvider& assets() const;

  // --- for runners ---
  // How ui_post, exit and restart reach the main loop.
  struct Loop {
    std::function<void(std::function<void()>)> post;
    std::function<void(int)> exit;
    std::function<void()> restart;
  };
  void set_loop(Loop loop);
  // Runs the setup hook once, on the calling (main) thread. An error reads
  // "error encountered during setup hook: " + the hook's error.
  Status run_setup();
  // A window's page connection; emit_to finds it by label.
  void attach_page(std::shared_ptr<PageConnection> page);
  // A new document was loaded into `page`: its event listeners are dropped.
  void page_loaded(const PageConnection& page);
  // Handles one call on the calling thread: access check, plug-in routing, then the handler.
  void dispatch(const std::shared_ptr<PageConnection>& page, Invoke call);
  // Answers call `call_id` of `page` with the failure `text`: a call the framework refused to
  // read still settles in the page.
  void refuse(const std::shared_ptr<PageConnection>& page, std::uint64_t call_id, const std::string& text);
  // Stops the runtime's threads (waits for them); idempotent.
  void shutdown();

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace palv::fw
