/*
 * Builds the application and carries commands and events between its pages and its code.
 * AppBuilder gathers plug-ins, state and hooks, and build moves them into one AppCore, which App
 * and the AppHandle objects share. dispatch takes a page's call through the allow-list to a
 * plug-in's command or the application's handler, and emit_text takes events the other way, to the
 * listeners that pages registered. Main loop functions, listeners and pages each have their own
 * mutex, and loop functions and page posts are called after it is released.
 */
#include "framework/app.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>


#include "core/logging.hpp"
#include "framework/app_core.hpp"
#include "framework/log_target.hpp"

namespace palv::fw {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. When it fails, the
  // mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// ---- state registry ----

void StateRegistry::add(const std::type_info& type, std::shared_ptr<void> value) {
  std::unique_lock lock(mutex_);
  // emplace leaves an existing entry in place, so the first value for a type stays and the second
  // add throws.
  auto [it, inserted] = states_.emplace(std::type_index(type), std::move(value));
  if (!inserted) {
    throw std::logic_error("state for type '" + type_name(type) +
                           "' is already managed by the application");
  }
}

void* StateRegistry::find(const std::type_info& type) const {
  std::shared_lock lock(mutex_);
  auto it = states_.find(std::type_index(type));
  return it == states_.end() ? nullptr : it->second.get();
}

// ---- resources ----

struct ResourceTable::Impl {
  mutable std::mutex mutex;
  // Ids start at 1 and count up; closing a resource does not give its id back.
  std::uint32_t next = 1;
  std::unordered_map<std::uint32_t, std::pair<std::type_index, std::shared_ptr<void>>> items;
};

ResourceTable::ResourceTable() : impl_(std::make_unique<Impl>()) {}
ResourceTable::~ResourceTable() = default;

std::uint32_t ResourceTable::add_erased(const std::type_info& type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->mutex);
  const auto rid = impl_->next++;
  impl_->items.emplace(rid, std::make_pair(std::type_index(type), std::move(value)));
  return rid;
}

std::shared_ptr<void> ResourceTable::get_erased(const std::type_info& type, std::uint32_t rid) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->items.find(rid);
  // The type must be the one given to add_erased, since the result is an untyped pointer. A wrong
  // type looks the same as an unknown id.
  if (it == impl_->items.end() || it->second.first != std::type_index(type)) return nullptr;
  // The caller gets a share of its own, so a close on another thread does not destroy the resource
  // while it is in use.
  return it->second.second;
}

bool ResourceTable::close(std::uint32_t rid) {
  // Locals are destroyed in reverse order, so this must stay declared above `lock`. A resource
  // whose destructor calls this table would otherwise deadlock on the mutex.
  std::shared_ptr<void> released;  // destroyed outside the lock
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->items.find(rid);
  if (it == impl_->items.end()) return false;
  released = std::move(it->second.second);
  impl_->items.erase(it);
  return true;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items.size();
}

// ---- handle ----

void* AppHandle::find_state(const std::type_info& type) const { return core_->states->find(type); }

// For state the caller cannot do without; find_state gives null for a missing type instead.
void* AppHandle::state_or_throw(const std::type_info& type) const {
  void* found = core_->states->find(type);
  if (found == nullptr) {
    throw std::logic_error("state for type '" + type_name(type) +
                           "' is not managed by the application");
  }
  return found;
}

void AppHandle::add_state(const std::type_info& type, std::shared_ptr<void> value) const {
  core_->states->add(type, std::move(value));
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  core_->emit_text({}, event, payload.dump());
}

void AppHandle::emit_json_text(std::string_view event, std::string payload_json) const {
  // The text goes into the message as it is, without parsing, so it must already be valid JSON.
  core_->emit_text({}, event, payload_json);
}

void AppHandle::emit_to(std::string_view label, std::string_view event,
                        const nlohmann::json& payload) const {
  // emit_text takes an empty label as every window, so without this test an event meant for one
  // window would reach them all.
  if (label.empty()) return;
  core_->emit_text(label, event, payload.dump());
}

palv::Runtime& AppHandle::runtime() const { return *core_->runtime; }
asio::any_io_executor AppHandle::executor() const { return core_->runtime->executor(); }
asio::thread_pool::executor_type AppHandle::blocking_executor() const {
  return core_->runtime->blocking_executor();
}

void AppHandle::ui_post(std::function<void()> fn) const {
  std::function<void(std::function<void()>)> post;
  {
    // The function is copied under the lock and called after it, so work that runs at once may
    // call ui_post or exit itself without deadlock.
    std::lock_guard lock(core_->loop_mutex);
    post = core_->loop.post;
  }
  if (post) {
    post(std::move(fn));
  } else {
    PALV_WARN(log_target, "ui_post before the main loop runs: work dropped");
  }
}

const AppConfig& AppHandle::config() const { return core_->context.config; }
ResourceTable& AppHandle::resources() const { return core_->resources; }

void AppHandle::exit(int code) const {
  std::function<void(int)> fn;
  {
    std::lock_guard lock(core_->loop_mutex);
    fn = core_->loop.exit;
  }
  // Does nothing until set_loop has supplied an exit function; unlike ui_post, it logs no warning.
  if (fn) fn(code);
}

void AppHandle::restart() const {
  std::function<void()> fn;
  {
    std::lock_guard lock(core_->loop_mutex);
    fn = core_->loop.restart;
  }
  if (fn) fn();
}

// ---- events ----

bool is_valid_event_name(std::string_view name) {
  constexpr std::size_t max_event_name = 256;
  if (name.empty() || name.size() > max_event_name) return false;
  // Only ASCII letters, digits and - / : _ pass: "app/save:done" is valid, "app.save" and names
  // with spaces are not.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const Plugin* AppCore::find_plugin(std::string_view key) const {
  for (const auto& p : plugins) {
    // The pointer goes into `plugins`, so it holds only while that vector is not changed.
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::uint32_t AppCore::listen(const detail::CallState& caller, std::string window_label,
                              std::string event, std::optional<std::string> target,
                              std::uint32_t callback) {
  std::lock_guard lock(events_mutex_);
  const auto id = next_event_id_++;
  // The page's generation at the time of the call is stored too; emit_text uses it to tell when
  // the registration has gone stale.
  listeners_.push_back(EventListener{caller.page, caller.generation, std::move(window_label),
                                     std::move(event), std::move(target), callback, id});
  return id;
}

void AppCore::unlisten(const detail::CallState& caller, std::string_view event, std::uint32_t id) {
  auto page = caller.page.lock();
  std::lock_guard lock(events_mutex_);
  std::erase_if(listeners_, [&](const EventListener& l) {
    // Id, event and page must all match, so one page cannot remove another page's listener by its
    // id.
    return l.id == id && l.event == event && l.page.lock() == page;
  });
}

void AppCore::drop_listeners(const PageConnection& page) {
  std::lock_guard lock(events_mutex_);
  std::erase_if(listeners_, [&](const EventListener& l) {
    auto p = l.page.lock();
    // Also clears entries whose page is already gone, whichever page this call is for.
    return !p || p.get() == &page;
  });
}

std::size_t AppCore::listener_count() const {
  std::lock_guard lock(events_mutex_);
  return listeners_.size();
}

void AppCore::emit_text(std::string_view label, std::string_view event,
                        const std::string& payload_json) {
  struct Delivery {
    std::shared_ptr<PageConnection> page;
    std::uint64_t generation;
    PageMessage message;
  };
  // Messages are collected here under the lock, each with a strong reference that keeps its page
  // alive until the post.
  std::vector<Delivery> out;
  {
    std::lock_guard lock(events_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      auto page = it->page.lock();
      // Stale entries are erased whatever event is being sent, so each emit also cleans the list.
      // Erasing yields the next entry, hence the continue past `++it`.
      if (!page || page->generation() != it->generation) {
        it = listeners_.erase(it);
        continue;
      }
      const bool name_matches = it->event == event;
      // A global emit reaches every listener; a labelled one only the listeners in that window
      // (and, among them, those not bound to another target).
      const bool target_matches =
          label.empty() || (it->window_label == label && (!it->target || *it->target == label));
      if (name_matches && target_matches) {
        std::string text;
        // The fixed parts take 27 bytes, the name's quotes 2 and a 32-bit id at most 10 digits, so
        // 48 covers them. Escapes in the name may need more, and the string then grows.
        text.reserve(payload_json.size() + event.size() + 48);
        text += "{\"event\":";
        // dump adds the quotes and escapes to the name, while the payload is JSON already. Event
        // "saved" with id 3 and payload 7 gives {"event":"saved","id":3,"payload":7}.
        text += nlohmann::json(event).dump();
        text += ",\"id\":";
        text += std::to_string(it->id);
        text += ",\"payload\":";
        text += payload_json;
        text += '}';
        PageMessage msg;
        msg.kind = PageMessage::Kind::callback;
        msg.id = it->callback;
        msg.body = Body::from_json_text(std::move(text));
        out.push_back(Delivery{std::move(page), it->generation, std::move(msg)});
      }
      ++it;
    }
  }
  // Posted outside the lock: a page connection may call back into the application.
  for (auto& d : out) d.page->post(d.generation, std::move(d.message));
}

// ---- builder ----

struct AppBuilder::Impl {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::vector<Plugin> plugins;
  std::function<Status(const AppHandle&)> setup;
  CommandHandler handler;
  palv::RuntimeOptions runtime;
  bool spent = false;
};

AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {
  // Built-in plug-ins come first, so they are set up first and plugin() throws for a key that one
  // of them has.
  for (auto& p : builtin_plugins()) impl_->plugins.push_back(std::move(p));
}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  for (const auto& p : impl_->plugins) {
    if (p.key == plugin.key) {
      throw std::logic_error("plugin '" + plugin.key + "' is registered twice");
    }
  }
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::setup(std::function<Status(const AppHandle&)> hook) {
  // There is one hook, so a second call replaces the first; invoke_handler works the same way.
  impl_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::runtime_options(palv::RuntimeOptions options) {
  impl_->runtime = options;
  return *this;
}

void AppBuilder::add_state(const std::type_info& type, std::shared_ptr<void> value) {
  impl_->states->add(type, std::move(value));
}

Result<App, std::string> AppBuilder::build(Context context) {
  if (impl_->spent) return err("the application builder was already used");
  if (context.assets == nullptr) return err("the application context has no assets");
  // Set only after the context is accepted, so a context without assets leaves the builder usable.
  // From here on its parts are moved out, and a second build is refused even if a plug-in fails
  // below.
  impl_->spent = true;
  auto core = std::make_shared<AppCore>(std::move(context));
  core->states = impl_->states;
  core->plugins = std::move(impl_->plugins);
  core->setup_hook = std::move(impl_->setup);
  core->handler = std::move(impl_->handler);
  // The runtime must exist before the plug-ins' setup, because the handle they receive gives out
  // its executors.
  core->runtime = std::make_unique<palv::Runtime>(impl_->runtime);
  AppHandle handle(core);
  // Setup runs in the order of registration and ends at the first failure: the core is stopped and
  // later plug-ins are not set up.
  for (const auto& p : core->plugins) {
    if (!p.setup) continue;
    Status s = p.setup(handle);
    if (!s) {
      core->stop();
      return err("plugin " + p.key + " failed to initialize: " + s.error());
    }
  }
  return App(std::move(core));
}

// ---- app ----

const Context& App::context() const { return core_->context; }
const AssetProvider& App::assets() const { return core_->assets; }

void App::set_loop(Loop loop) {
  // Uses the same mutex under which ui_post, exit and restart copy their functions, so they see
  // either the old loop or the new one, never a mix.
  std::lock_guard lock(core_->loop_mutex);
  core_->loop = std::move(loop);
}

Status App::run_setup() {
  // The atomic exchange lets one caller through, even when several threads arrive together. Later
  // calls return success without running the hook, whatever its first result was.
  if (core_->setup_done.exchange(true)) return {};
  if (!core_->setup_hook) return {};
  Status s = core_->setup_hook(handle());
  if (!s) return err("error encountered during setup hook: " + s.error());
  return {};
}

void App::attach_page(std::shared_ptr<PageConnection> page) {
  std::lock_guard lock(core_->pages_mutex);
  // The list holds weak references and does not keep pages alive; dead ones are cleared whenever a
  // page is added.
  std::erase_if(core_->pages, [](const auto& w) { return w.expired(); });
  core_->pages.push_back(page);
}

// Removes the listeners registered through this connection so far, so a newly loaded document does
// not get callbacks meant for the one before.
void App::page_loaded(const PageConnection& page) { core_->drop_listeners(page); }

void App::shutdown() { core_->stop(); }

namespace {

void reject_text(const std::shared_ptr<detail::CallState>& call, const std::string& text) {
  // The text is sent as a JSON string, so quotes and line breaks in it are escaped.
  call->answer(false, Body::from_json_text(nlohmann::json(text).dump()));
}

}  // namespace

void App::refuse(const std::shared_ptr<PageConnection>& page, std::uint64_t call_id, const std::string& text) {
  auto state = std::make_shared<detail::CallState>();
  state->page = page;
  // The answer carries the page's generation at this moment, just as in dispatch.
  state->generation = page->generation();
  state->call_id = call_id;
  reject_text(state, text);
}

void App::dispatch(const std::shared_ptr<PageConnection>& page, Invoke call) {
  auto state = std::make_shared<detail::CallState>();
  state->page = page;
  state->generation = page->generation();
  state->call_id = call.call_id;

  Caller caller{page->window_label(), call.is_local};
  // Comes before any lookup, so a command without a grant gets the same answer whether it exists
  // or not.
  auto granted = core_->context.acl.check(call.command, caller);
  if (!granted) {
    PALV_DEBUG(log_target, "command refused", {"command", call.command}, {"window", caller.window_label},
               {"local", caller.is_local});
    reject_text(state, command_not_allowed_text(call.command));
    return;
  }

  const CommandHandler* handler = nullptr;
  constexpr std::string_view plugin_prefix = "plugin:";
  // `name`, and the views cut from it below, point into call.command and must not be used once it
  // is moved into the request.
  const std::string_view name = call.command;
  if (name.starts_with(plugin_prefix)) {
    const auto rest = name.substr(plugin_prefix.size());
    // "plugin:opener|open_url" leaves "opener|open_url" with the bar at 6, which gives key
    // "opener" and command "open_url".
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
      reject_text(state, command_not_found_text(name));
      return;
    }
    const auto key = rest.substr(0, bar);
    const auto command = rest.substr(bar + 1);
    const Plugin* plugin = core_->find_plugin(key);
    if (plugin == nullptr) {
      reject_text(state, "plugin " + std::string(key) + " not found");
      return;
    }
    auto it = plugin->commands.find(command);
    // An unknown command leaves `handler` null and gets the not-found answer below, as does a bare
    // name when the application set no handler.
    if (it != plugin->commands.end()) handler = &it->second;
  } else if (core_->handler) {
    // One handler takes all bare names and has to tell them apart itself.
    handler = &core_->handler;
  }
  if (handler == nullptr) {
    reject_text(state, command_not_found_text(name));
    return;
  }

  CommandRequest request(std::move(call.command), std::move(call.payload), std::move(call.headers),
                         std::move(caller), handle(), state, std::move(granted->scopes));
  // An exception from a command ends here and becomes a rejection, so it does not reach the code
  // that called dispatch. A request already answered, or no longer valid, is left alone.
  try {
    (*handler)(request);
  } catch (const std::exception& e) {
    PALV_ERROR(log_target, "command threw", {"command", request.valid() ? request.command() : "?"},
               {"err", e.what()});
    if (request.valid() && !request.replied()) request.reject(std::string(e.what()));
  } catch (...) {
    if (request.valid() && !request.replied()) request.reject("command failed");
  }
  // A handler that returns with the request still valid and unanswered did not take the command,
  // so the page is told it was not found instead of waiting for an answer.
  if (request.valid() && !request.replied()) request.reject(command_not_found_text(request.command()));
}

}  // namespace palv::fw
