#include "account/account_manager.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "account/account_manager_internal.hpp"
#include "account/gateway_hooks.hpp"
#include "account/site_api.hpp"
#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/secret_protector.hpp"
#include "framework/app_handle.hpp"
#include "machines/account_machines.hpp"
#include "machines/relay_key.hpp"

namespace palv::account {

std::atomic<bool> g_relay_signed_in{false};

namespace {

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---- status ----

std::string_view account_state_name(const AccountStatus& status) noexcept {
  switch (status.index()) {
    case 0: return "signed_out";
    case 1: return "signing_in";
    default: return "signed_in";
  }
}

nlohmann::ordered_json account_status_json(const AccountStatus& status) {
  nlohmann::ordered_json j;
  j["state"] = account_state_name(status);
  if (const auto* out = std::get_if<SignedOut>(&status)) {
    j["reason"] = optional_json(out->reason);
  } else if (const auto* in = std::get_if<SigningIn>(&status)) {
    j["user_code"] = in->user_code;
    j["verification_url"] = in->verification_url;
    j["expires_at_ms"] = in->expires_at_ms;
  } else {
    const auto& s = std::get<SignedIn>(status);
    j["user"] = user_json(s.user);
    j["site_origin"] = s.site_origin;
    j["checked_at_ms"] = optional_json(s.checked_at_ms);
    j["last_error"] = optional_json(s.last_error);
  }
  return j;
}

bool relay_signed_in() noexcept { return g_relay_signed_in.load(); }

// ---- construction ----

AccountManager::AccountManager(AccountManagerOptions options, HttpClient client)
    : options_(std::move(options)),
      client_(std::move(client)),
      file_(options_.data_dir, *options_.protector),
      state_(std::make_unique<State>()),
      registry_(std::make_unique<Registry>()) {}

AccountManager::~AccountManager() = default;

Result<std::shared_ptr<AccountManager>> AccountManager::create(AccountManagerOptions options) {
  if (!options.site_origin) return err("building the account manager: no site origin source");
  if (!options.runtime) return err("building the account manager: no runtime");
  if (options.data_dir.empty()) options.data_dir = palv::data_dir();
  if (!options.clock) options.clock = &real_clock();
  if (!options.protector) options.protector = std::make_shared<SecretProtector>();
  if (!options.relay_keys) {
    // The process's own key when the manager works in the process's data directory, so that
    // the peer-to-peer endpoint and the account registration use one identity.
    options.relay_keys = options.data_dir == palv::data_dir()
                             ? machines::process_relay_key_store()
                             : std::make_shared<machines::RelayKeyStore>(options.data_dir, *options.protector);
  }
  if (!options.on_signed_out) {
    options.on_signed_out = [dir = options.data_dir] { machines::clear_machines_cache(dir); };
  }
  // Without hooks of its own the manager asks the application's gateway connection.
  if (!options.hooks.redial_relay_gateways) options.hooks.redial_relay_gateways = &redial_app_relay_gateways;
  if (!options.hooks.local_gateway_endpoint_id) {
    options.hooks.local_gateway_endpoint_id = &local_gateway_endpoint_id;
  }
  Runtime* runtime = options.runtime;
  HttpClientOptions http = options.http;
  http.user_agent = app_user_agent();
  http.timeout = site_timeout;
  http.max_body_bytes = max_site_body_bytes;
  auto client = HttpClient::create(*runtime, std::move(http));
  if (!client) return err("building the account's HTTP client: " + client.error());

  std::shared_ptr<AccountManager> manager(
      new AccountManager(std::move(options), std::move(client).value()));
  const std::string configured = manager->options_.site_origin();
  if (auto stored = manager->file_.load(configured)) {
    manager->state_->value = SignedInState{.token = std::move(stored->token),
                                           .site_origin = std::move(*stored->site_origin),
                                           .user = std::move(stored->user),
                                           .checked_at_ms = stored->checked_at_ms,
                                           .last_error = std::nullopt};
    g_relay_signed_in = true;
  } else {
    g_relay_signed_in = false;
  }
  return manager;
}

// ---- reading the state ----

AccountStatus AccountManager::status_locked() const {
  return std::visit(
      [this](const auto& s) -> AccountStatus {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SignedOut>) {
          return s;
        } else if constexpr (std::is_same_v<T, SigningInState>) {
          return s.view;
        } else {
          return SignedIn{.user = s.user,
                          .site_origin = options_.site_origin(),
                          .checked_at_ms = s.checked_at_ms,
                          .last_error = s.last_error};
        }
      },
      state_->value);
}

AccountStatus AccountManager::status() const {
  std::lock_guard lock(state_mutex_);
  return status_locked();
}

std::optional<SessionCredentials> AccountManager::session() const {
  std::lock_guard lock(state_mutex_);
  const auto* in = std::get_if<SignedInState>(&state_->value);
  if (!in) return std::nullopt;
  return SessionCredentials{.token = in->token, .site_origin = in->site_origin, .user_id = in->user.id};
}

std::uint64_t AccountManager::relay_generation() const {
  std::lock_guard lock(registry_mutex_);
  return registry_->generation;
}

bool AccountManager::is_current_attempt_locked(std::uint64_t attempt, std::string_view origin) const {
  const auto* in = std::get_if<SigningInState>(&state_->value);
  // Once the application ends no attempt is current: a late grant takes the overtaken path.
  return !shutting_down_ && in && in->attempt == attempt && in->site_origin == origin;
}

bool AccountManager::is_current_attempt(std::uint64_t attempt, std::string_view origin) const {
  std::lock_guard lock(state_mutex_);
  return is_current_attempt_locked(attempt, origin);
}

// ---- changing the state ----

AccountStatus AccountManager::replace_state_locked(State next, State* previous) {
  if (auto* in = std::get_if<SigningInState>(&state_->value)) {
    // An aborted poll may still finish a site call: it is kept until it has ended.
    in->poll_task.abort();
    keep_task(std::move(in->poll_task));
  }
  State old = std::move(*state_);
  *state_ = std::move(next);
  {
    std::lock_guard registry(registry_mutex_);
    registry_->generation += 1;
    registry_->registered.clear();
    registry_->last_failure.reset();
  }
  g_relay_signed_in = std::holds_alternative<SignedInState>(state_->value);
  AccountStatus status = status_locked();
  if (previous) *previous = std::move(old);
  return status;
}

void AccountManager::after_change(const AccountStatus& status) {
  if (std::holds_alternative<SignedOut>(status) && options_.on_signed_out) options_.on_signed_out();
}

AccountStatus AccountManager::set_signed_out(SignedOut next) {
  AccountStatus status;
  {
    std::lock_guard lock(state_mutex_);
    status = replace_state_locked(State{std::move(next)}, nullptr);
  }
  after_change(status);
  return status;
}

void emit_account_changed(const fw::AppHandle& app, const AccountStatus& status,
                          std::string_view log_reason) {
  PALV_INFO(log_target, "account: " + std::string(log_reason), {"state", account_state_name(status)});
  try {
    app.emit_json_text("account-changed", dump_json(account_status_json(status)));
  } catch (const std::exception& e) {
    PALV_WARN(log_target, "failed to emit account-changed", {"err", e.what()});
  }
  if (std::holds_alternative<SignedOut>(status)) {
    machines::emit_account_machines_changed(app, machines::account_machines_view({}, std::nullopt, std::nullopt));
  }
}

// ---- start-up ----

asio::awaitable<void> AccountManager::startup_task(fw::AppHandle app) {
  auto self = shared_from_this();
  AccountStatus status = co_await check_session(app);
  if (!std::holds_alternative<SignedIn>(status)) co_return;
  if (options_.hooks.spawn_machines_refresh) options_.hooks.spawn_machines_refresh(app);
  co_await register_all_relay_endpoints(app);
  if (options_.hooks.redial_relay_gateways) co_await options_.hooks.redial_relay_gateways(app);
}

// ---- background tasks and the end ----

namespace {

asio::awaitable<void> run_logged(std::function<asio::awaitable<void>()> make_task) {
  try {
    co_await make_task();
  } catch (const std::system_error& e) {
    // Aborted at the application's end.
    if (e.code() != asio::error::operation_aborted) {
      PALV_WARN(log_target, "account: a background task failed", {"err", e.what()});
    }
  } catch (const std::exception& e) {
    PALV_WARN(log_target, "account: a background task failed", {"err", e.what()});
  }
}

}  // namespace

void AccountManager::spawn_background(const fw::AppHandle& app,
                                      std::function<asio::awaitable<void>()> make_task) {
  keep_task(spawn_task(app.executor(), run_logged(std::move(make_task))));
}

void AccountManager::keep_task(TaskHandle<void> task) {
  if (!task.valid()) return;
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](const TaskHandle<void>& kept) { return kept.is_finished(); });
  tasks_.push_back(std::move(task));
}

asio::awaitable<void> AccountManager::shut_down() {
  {
    std::lock_guard lock(state_mutex_);
    shutting_down_ = true;
    if (auto* in = std::get_if<SigningInState>(&state_->value)) keep_task(std::move(in->poll_task));
  }
  std::vector<TaskHandle<void>> round;
  {
    std::lock_guard lock(tasks_mutex_);
    round.swap(tasks_);
  }
  // Only what runs now is aborted: a task started from here on (a token being ended at the
  // site) would be aborted before it ever ran.
  for (TaskHandle<void>& task : round) task.abort();
  for (;;) {
    for (TaskHandle<void>& task : round) {
      Result<void, TaskError> ended = co_await task.join();
      (void)ended;
    }
    co_await client_.settled();
    round.clear();
    {
      std::lock_guard lock(tasks_mutex_);
      round.swap(tasks_);
    }
    if (round.empty()) co_return;
  }
}

AccountManager& manage_account_manager(const fw::AppHandle& app, std::shared_ptr<AccountManager> manager) {
  AccountManager& managed = app.manage(std::move(manager));
  app.on_shutdown([&managed] { return account_shutdown(managed); });
  return managed;
}

asio::awaitable<void> account_shutdown(AccountManager& manager) { return manager.shut_down(); }

// ---- the shared names ----

Result<std::shared_ptr<AccountManager>> account_manager_new(AccountManagerOptions options) {
  return AccountManager::create(std::move(options));
}

AccountStatus account_status(const AccountManager& manager) { return manager.status(); }

AccountStatus account_set_state(AccountManager& manager, SignedOut next) {
  return manager.set_signed_out(std::move(next));
}

AccountStatus cancel_sign_in(const fw::AppHandle& app, AccountManager& manager) {
  return manager.cancel_sign_in(app);
}

asio::awaitable<AccountStatus> sign_out(AccountManager& manager, SignedOut end_state) {
  return manager.sign_out(std::move(end_state));
}

asio::awaitable<void> leave_site(fw::AppHandle app, AccountManager& manager, std::string reason) {
  return manager.leave_site(app, std::move(reason));
}

asio::awaitable<void> account_startup_task(fw::AppHandle app) {
  auto& manager = app.state<AccountManager>();
  co_await manager.startup_task(app);
}

}  // namespace palv::account
