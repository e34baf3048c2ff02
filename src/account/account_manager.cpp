#include "account/account_manager.hpp"

#include <cassert>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "account/account_events.hpp"
#include "account/account_manager_internal.hpp"
#include "account/gateway_hooks.hpp"
#include "account/site_api.hpp"
#include "core/data_dir.hpp"
#include "core/runtime.hpp"
#include "core/secret_protector.hpp"
#include "core/spawn.hpp"
#include "framework/app_handle.hpp"
#include "machines/account_machines.hpp"
#include "machines/relay_key.hpp"

namespace palv::account {

namespace {

constexpr std::string_view cancelled_text = "Sign-in cancelled.";

}  // namespace

// ---- construction ----

AccountManager::AccountManager(AccountManagerOptions options, HttpClient client)
    : options_(std::move(options)),
      client_(std::move(client)),
      file_(options_.data_dir, *options_.protector),
      strand_(asio::make_strand(options_.runtime->executor())),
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
    *manager->state_ = SignedInState{.token = std::move(stored->token),
                                     .site_origin = std::move(*stored->site_origin),
                                     .user = std::move(stored->user),
                                     .checked_at_ms = stored->checked_at_ms,
                                     .last_error = std::nullopt};
  }
  const auto* stored_session = std::get_if<SignedInState>(manager->state_.get());
  auto view = stored_session ? std::make_shared<const View>(View{*stored_session})
                             : std::make_shared<const View>(View{SignedOut{}});
  manager->published_by_strand_ = view;
  manager->published_.store(view);
  g_relay_signed_in = std::holds_alternative<SignedInState>(*manager->state_);
  return manager;
}

// ---- reading the published state (any thread) ----

AccountStatus AccountManager::status_of(const View& view) const {
  return std::visit(
      [this](const auto& s) -> AccountStatus {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SignedInState>) {
          return SignedIn{.user = s.user,
                          .site_origin = options_.site_origin(),
                          .checked_at_ms = s.checked_at_ms,
                          .last_error = s.last_error};
        } else {
          return s;
        }
      },
      view.value);
}

AccountStatus AccountManager::status() const { return status_of(*published_.load()); }

std::optional<SessionCredentials> AccountManager::session() const {
  const ViewPtr view = published_.load();
  const auto* in = std::get_if<SignedInState>(&view->value);
  if (!in) return std::nullopt;
  return SessionCredentials{.token = in->token, .site_origin = in->site_origin, .user_id = in->user.id};
}

// ---- the page's cancel (any thread) ----

std::optional<AccountStatus> AccountManager::try_cancel_sign_in(const fw::AppHandle& app) {
  ViewPtr seen = published_.load();
  if (!std::holds_alternative<SigningIn>(seen->value)) return std::nullopt;
  auto cancelled = std::make_shared<const View>(View{SignedOut{std::string(cancelled_text)}});
  // Fails only when the strand published a change meanwhile (the sign-in ended, or a new one
  // began): the cancel then ends whatever is there now, or nothing.
  while (!published_.compare_exchange_weak(seen, cancelled)) {
    if (!std::holds_alternative<SigningIn>(seen->value)) return std::nullopt;
  }
  AccountStatus status = status_of(*cancelled);
  after_change(status);
  emit_account_changed(app, status, "sign-in cancelled");
  // The poll waits on a timer of the strand; only the strand can stop it.
  asio::post(strand_, [self = shared_from_this()] { self->take_page_cancel(); });
  return status;
}

AccountStatus AccountManager::cancel_sign_in(const fw::AppHandle& app) {
  if (auto ended = try_cancel_sign_in(app)) return *ended;
  return status();
}

// ---- changing the state (on the strand) ----

AccountManager::State& AccountManager::state() {
  take_page_cancel();
  return *state_;
}

void AccountManager::stop_poll() {
  if (auto* in = std::get_if<SigningInState>(state_.get()); in && in->poll) {
    // An aborted poll may still finish a site call: it stays among the tasks until it ends.
    in->poll->emit(asio::cancellation_type::terminal);
    in->poll = nullptr;
  }
}

void AccountManager::take_page_cancel() {
  ViewPtr now = published_.load();
  if (now == published_by_strand_) return;
  // Only a cancel changes the published state behind the strand's back, and only from
  // signing in; its hook and its event have been run by the canceller.
  stop_poll();
  published_by_strand_ = now;
  *state_ = std::get<SignedOut>(now->value);
  registry_->generation += 1;
  registry_->registered.clear();
  registry_->last_failure.reset();
  g_relay_signed_in = false;
}

bool AccountManager::try_replace_state(State next, State* previous) {
  auto view = std::make_shared<const View>(std::visit(
      [](const auto& s) -> View {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SigningInState>) {
          return View{s.view};
        } else {
          return View{s};
        }
      },
      next));
  ViewPtr expected = published_by_strand_;
  if (!published_.compare_exchange_strong(expected, view)) return false;
  published_by_strand_ = std::move(view);
  stop_poll();
  State old = std::exchange(*state_, std::move(next));
  registry_->generation += 1;
  registry_->registered.clear();
  registry_->last_failure.reset();
  g_relay_signed_in = std::holds_alternative<SignedInState>(*state_);
  if (previous) *previous = std::move(old);
  return true;
}

AccountStatus AccountManager::replace_state(State next, State* previous) {
  take_page_cancel();
  if (!try_replace_state(next, previous)) {
    // A cancel landed since: taken over, the state is signed out and no further cancel can
    // come before this change is published.
    take_page_cancel();
    const bool replaced = try_replace_state(std::move(next), previous);
    assert(replaced);
    (void)replaced;
  }
  return status_of(*published_by_strand_);
}

void AccountManager::publish_in_place() {
  auto view = std::make_shared<const View>(View{std::get<SignedInState>(*state_)});
  // A signed-in state is never cancelled from outside, so nobody else publishes now.
  published_.store(view);
  published_by_strand_ = std::move(view);
}

void AccountManager::after_change(const AccountStatus& status) {
  if (std::holds_alternative<SignedOut>(status) && options_.on_signed_out) options_.on_signed_out();
}

asio::awaitable<AccountStatus> AccountManager::set_signed_out(SignedOut next) {
  return on_strand([](std::shared_ptr<AccountManager> self, SignedOut out) -> asio::awaitable<AccountStatus> {
    AccountStatus status = self->replace_state(std::move(out));
    self->after_change(status);
    co_return status;
  }(shared_from_this(), std::move(next)));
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

asio::cancellation_signal* AccountManager::spawn_background(asio::awaitable<void> body) {
  auto task = tasks_.emplace(tasks_.end());
  // The end runs on the strand: the handler has no executor of its own.
  spawn_logged(strand_, std::move(body), {.target = log_target, .message = "account: a background task failed"},
               task->slot(), [self = shared_from_this(), task] {
                 if (auto* in = std::get_if<SigningInState>(self->state_.get()); in && in->poll == &*task) {
                   in->poll = nullptr;
                 }
                 self->tasks_.erase(task);
                 self->task_ended_.notify_all();
               });
  return &*task;
}

void AccountManager::spawn_local_gateway_endpoint_task(const fw::AppHandle& app) {
  asio::dispatch(strand_, [self = shared_from_this(), app] {
    self->spawn_background([](std::shared_ptr<AccountManager> manager, fw::AppHandle handle) -> asio::awaitable<void> {
      if (!manager->options_.hooks.local_gateway_endpoint_id) co_return;
      auto id = co_await manager->options_.hooks.local_gateway_endpoint_id(handle);
      if (!id) co_return;
      std::vector<RelayEndpoint> only;
      only.push_back(gateway_endpoint_for_id(*id));
      co_await manager->register_on_strand(std::move(only));
    }(self, app));
  });
}

asio::awaitable<void> AccountManager::shut_down() {
  return on_strand([](std::shared_ptr<AccountManager> self) -> asio::awaitable<void> {
    co_await self->shut_down_on_strand();
  }(shared_from_this()));
}

asio::awaitable<void> AccountManager::shut_down_on_strand() {
  shutting_down_ = true;
  take_page_cancel();
  // Only what runs now is cancelled: a task started from here on (a token being ended at the
  // site) would be cancelled before it ever ran.
  for (asio::cancellation_signal& task : tasks_) task.emit(asio::cancellation_type::terminal);
  for (;;) {
    while (!tasks_.empty()) co_await task_ended_.wait();
    co_await client_.settled();
    if (tasks_.empty()) co_return;
  }
}

AccountManager& manage_account_manager(const fw::AppHandle& app, std::shared_ptr<AccountManager> manager) {
  AccountManager& managed = app.manage(std::move(manager));
  app.on_shutdown([&managed] { return managed.shut_down(); });
  return managed;
}

}  // namespace palv::account
