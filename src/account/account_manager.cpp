#include "account/account_manager.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "framework/command_task.hpp"
#include "account/device_code.hpp"
#include "account/gateway_hooks.hpp"
#include "account/site_api.hpp"
#include "core/data_dir.hpp"
#include "core/duration.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/secret_protector.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "machines/account_machines.hpp"
#include "machines/relay_key.hpp"

#ifndef PALV_PLATFORM
#error "PALV_PLATFORM must be defined by the build"
#endif

namespace palv::account {

namespace {

constexpr std::string_view log_target = "account";
constexpr std::string_view cancelled_text = "Sign-in cancelled.";
constexpr std::string_view gone_text = "This device was signed out: the session was revoked or expired.";
constexpr std::string_view unsaved_prefix = "Signed in, but the session could not be saved on this device: ";
constexpr std::string_view unloaded_prefix = "Approved, but the account could not be loaded. ";
constexpr auto relay_hold_back = std::chrono::seconds(60);
constexpr auto min_poll_pause = std::chrono::seconds(1);
constexpr std::uint64_t slow_down_secs = 5;

std::atomic<bool> g_relay_signed_in{false};

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Runs a detached task; nothing escapes it.
template <typename F>
void spawn_detached(asio::any_io_executor executor, F make_task) {
  asio::co_spawn(
      executor,
      [make_task = std::move(make_task)]() mutable -> asio::awaitable<void> {
        try {
          co_await make_task();
        } catch (const std::exception& e) {
          PALV_WARN(log_target, "account: a background task failed", {"err", e.what()});
        }
      },
      asio::detached);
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

// ---- relay endpoints ----

nlohmann::ordered_json relay_endpoint_json(const RelayEndpoint& endpoint) {
  nlohmann::ordered_json j;
  j["id"] = endpoint.id;
  j["kind"] = endpoint.kind;
  if (endpoint.label) j["label"] = *endpoint.label;
  return j;
}

std::string app_relay_label() { return std::string("Palvenor app (") + PALV_PLATFORM + ")"; }

std::optional<RelayEndpoint> gateway_endpoint_for_host(std::string_view host_id) {
  if (!host_id.starts_with("p2p:")) return std::nullopt;
  auto id = machines::parse_endpoint_id(host_id.substr(4));
  if (!id) return std::nullopt;
  return gateway_endpoint_for_id(*id);
}

RelayEndpoint gateway_endpoint_for_id(const machines::EndpointId& id) {
  return RelayEndpoint{.id = id.text(), .kind = "gateway", .label = std::nullopt};
}

// ---- the manager's private records ----

struct AccountManager::SigningInState {
  SigningIn view;
  TaskHandle<void> poll_task;
  std::uint64_t attempt = 0;
  std::string site_origin;  // the site the code was issued by
};

struct AccountManager::SignedInState {
  std::string token;
  std::string site_origin;
  AccountUser user;
  std::optional<std::int64_t> checked_at_ms;
  std::optional<std::string> last_error;
};

struct AccountManager::State {
  std::variant<SignedOut, SigningInState, SignedInState> value;
};

struct AccountManager::SignInOutcome {
  bool approved = false;
  std::string token{};  // approved
  AccountUser user{};   // approved
  std::string text{};   // failed
};

struct AccountManager::Registry {
  std::set<std::string> registered;
  std::uint64_t generation = 0;
  std::optional<Clock::time_point> last_failure;
};

struct AccountManager::RegistrationPlan {
  std::string token;
  std::string site_origin;
  std::vector<RelayEndpoint> endpoints;
  std::uint64_t generation = 0;
};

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
  return in && in->attempt == attempt && in->site_origin == origin;
}

bool AccountManager::is_current_attempt(std::uint64_t attempt, std::string_view origin) const {
  std::lock_guard lock(state_mutex_);
  return is_current_attempt_locked(attempt, origin);
}

// ---- changing the state ----

AccountStatus AccountManager::replace_state_locked(State next, State* previous) {
  if (auto* in = std::get_if<SigningInState>(&state_->value)) in->poll_task.abort();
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

// ---- device-code sign-in ----

asio::awaitable<Result<AccountStatus>> AccountManager::begin_sign_in(fw::AppHandle app) {
  {
    std::lock_guard lock(state_mutex_);
    if (std::holds_alternative<SignedInState>(state_->value)) co_return status_locked();
  }
  // The whole sign-in talks to the site that issued the code, whatever is configured later.
  const std::string origin = options_.site_origin();
  HttpRequest request{.method = "POST", .url = auth_url(origin, "device/code")};
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = device_code_request_body();
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return err(describe_http_error(origin, answer.error()));
  if (!answer->is_success()) co_return err(begin_refusal_text(origin, answer.value()));
  auto reply = parse_device_code_reply(answer->body);
  if (!reply) co_return err(describe_failure(origin, reply.error()));

  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(attempts_mutex_);
    attempt = ++sign_in_attempts_;
  }
  const std::int64_t expires_at_ms = code_expiry_ms(options_.clock->system_now_ms(), reply->expires_in);
  const std::uint64_t interval = poll_interval_secs(reply->interval);
  SigningInState next{.view = SigningIn{.user_code = format_user_code(reply->user_code),
                                        .verification_url = reply->verification_url(),
                                        .expires_at_ms = expires_at_ms},
                      .poll_task = {},
                      .attempt = attempt,
                      .site_origin = origin};

  AccountStatus status;
  {
    std::lock_guard lock(state_mutex_);
    // A session that arrived while the code was on its way stays, and a code of a site that
    // is no longer the configured one is not offered.
    if (std::holds_alternative<SignedInState>(state_->value) || options_.site_origin() != origin) {
      co_return status_locked();
    }
    status = replace_state_locked(State{std::move(next)}, nullptr);
    // The poll starts once its state is in place: a poll that looked before would take itself
    // for overtaken and end, leaving the sign-in waiting for ever. The spawn only queues the
    // task, so holding the lock here blocks nobody.
    std::get<SigningInState>(state_->value).poll_task = spawn_task(
        app.executor(),
        [](std::shared_ptr<AccountManager> self, fw::AppHandle handle, std::string device_code,
           std::uint64_t n, std::uint64_t secs, std::int64_t expires,
           std::string site) -> asio::awaitable<void> {
          co_await self->poll_device_token(std::move(handle), std::move(device_code), n, secs, expires,
                                           std::move(site));
        }(shared_from_this(), app, reply->device_code, attempt, interval, expires_at_ms, origin));
  }
  emit_account_changed(app, status, "sign-in begun, waiting for the browser");
  co_return status;
}

asio::awaitable<void> AccountManager::poll_device_token(fw::AppHandle app, std::string device_code,
                                                        std::uint64_t attempt,
                                                        std::uint64_t interval_secs,
                                                        std::int64_t expires_at_ms,
                                                        std::string origin) {
  // A state change aborts this task, which interrupts the sleep; site calls run to their end
  // instead of throwing, so that a token already issued is always either kept or ended.
  co_await asio::this_coro::throw_if_cancelled(false);
  using Kind = TokenPollOutcome::Kind;
  Clock& clock = *options_.clock;
  for (;;) {
    // The pause before each request is the site's interval (at least 1 s). A pause that would
    // outlast the code is cut at its expiry, so that an expired code ends the sign-in on time
    // whatever interval the site named; the request itself still waits for the whole pause.
    const auto request_due = saturating_deadline(clock.steady_now(), saturating_seconds(interval_secs));
    bool expired = false;
    while (!expired) {
      const auto to_request = request_due - clock.steady_now();
      if (to_request <= Clock::duration::zero()) break;
      const std::int64_t now_ms = std::max<std::int64_t>(0, clock.system_now_ms());
      const auto to_expiry = std::max<Clock::duration>(
          saturating_milliseconds(expires_at_ms > now_ms ? expires_at_ms - now_ms : 0), min_poll_pause);
      try {
        co_await clock.sleep_for(std::min<Clock::duration>(to_request, to_expiry));
      } catch (const std::system_error&) {
        co_return;
      }
      if (!is_current_attempt(attempt, origin)) co_return;
      expired = clock.system_now_ms() >= expires_at_ms;
    }
    if (expired) {
      finish_sign_in(app, attempt, origin, SignInOutcome{.text = std::string(expired_text)});
      co_return;
    }
    HttpRequest request{.method = "POST", .url = auth_url(origin, "device/token")};
    request.headers.push_back({.name = "Content-Type", .value = "application/json"});
    request.body = token_request_body(device_code);
    auto answer = co_await client_.send(std::move(request));
    TokenPollOutcome outcome = classify_token_answer(origin, answer);
    switch (outcome.kind) {
      case Kind::pending:
        continue;
      case Kind::slow_down:
        interval_secs = saturating_add(interval_secs, slow_down_secs);
        continue;
      case Kind::retry:
        PALV_WARN(log_target, "account: poll failed, will retry", {"message", outcome.text});
        continue;
      case Kind::ended:
        finish_sign_in(app, attempt, origin, SignInOutcome{.text = std::move(outcome.text)});
        co_return;
      case Kind::granted:
        break;
    }
    std::string access_token = std::move(outcome.text);
    if (!is_current_attempt(attempt, origin)) {
      spawn_revoke(app, origin, std::move(access_token));
      co_return;
    }
    FetchResult fetched = co_await fetch_session(client_, origin, access_token);
    if (auto* session = std::get_if<FetchedSession>(&fetched)) {
      std::string keep = session->new_token ? std::move(*session->new_token) : std::move(access_token);
      finish_sign_in(app, attempt, origin,
                     SignInOutcome{.approved = true, .token = std::move(keep), .user = std::move(session->user)});
    } else if (std::holds_alternative<NoSession>(fetched)) {
      finish_sign_in(app, attempt, origin,
                     SignInOutcome{.text = site_host(origin) + " issued a session it then did not recognise."});
    } else {
      co_await sign_out_request(client_, origin, access_token);
      finish_sign_in(app, attempt, origin,
                     SignInOutcome{.text = std::string(unloaded_prefix) + std::get<std::string>(fetched)});
    }
    co_return;
  }
}

void AccountManager::finish_sign_in(const fw::AppHandle& app, std::uint64_t attempt,
                                    const std::string& origin, SignInOutcome outcome) {
  if (!outcome.approved) {
    std::optional<AccountStatus> status;
    {
      std::lock_guard lock(state_mutex_);
      if (!is_current_attempt_locked(attempt, origin)) return;
      status = replace_state_locked(State{SignedOut{std::move(outcome.text)}}, nullptr);
    }
    after_change(*status);
    emit_account_changed(app, *status, "sign-in ended");
    return;
  }

  std::lock_guard finishing(finish_mutex_);
  if (!is_current_attempt(attempt, origin)) {
    spawn_revoke(app, origin, std::move(outcome.token));
    return;
  }
  const std::int64_t checked_at = options_.clock->system_now_ms();
  AccountFile file{.token = outcome.token, .user = outcome.user, .checked_at_ms = checked_at,
                   .site_origin = origin};
  Status saved = file_.save(file);
  if (options_.after_account_saved) options_.after_account_saved();

  std::optional<AccountStatus> status;
  {
    std::lock_guard lock(state_mutex_);
    // Checked again in the same step as the change: a cancel, sign-out or site change that
    // came while the file was written wins, and the session this sign-in brought is dropped.
    if (!is_current_attempt_locked(attempt, origin)) {
      if (saved) file_.remove();
    } else if (!saved) {
      status = replace_state_locked(State{SignedOut{std::string(unsaved_prefix) + saved.error()}}, nullptr);
    } else {
      status = replace_state_locked(State{SignedInState{.token = outcome.token,
                                                        .site_origin = origin,
                                                        .user = std::move(outcome.user),
                                                        .checked_at_ms = checked_at,
                                                        .last_error = std::nullopt}},
                                    nullptr);
    }
  }
  if (!status) {
    spawn_revoke(app, origin, std::move(outcome.token));
    return;
  }
  after_change(*status);
  if (!saved) {
    PALV_ERROR(log_target, "could not write account.json", {"err", saved.error()});
    emit_account_changed(app, *status, "sign-in failed to persist");
    spawn_revoke(app, origin, std::move(outcome.token));
    return;
  }
  emit_account_changed(app, *status, "signed in");
  after_sign_in(app);
}

void AccountManager::spawn_revoke(const fw::AppHandle& app, std::string origin, std::string token) {
  spawn_detached(app.executor(), [self = shared_from_this(), origin = std::move(origin),
                                  token = std::move(token)]() -> asio::awaitable<void> {
    return sign_out_request(self->client_, origin, token);
  });
}

void AccountManager::after_sign_in(const fw::AppHandle& app) {
  if (options_.hooks.spawn_machines_refresh) options_.hooks.spawn_machines_refresh(app);
  spawn_detached(app.executor(), [self = shared_from_this(), app]() -> asio::awaitable<void> {
    return [](std::shared_ptr<AccountManager> manager, fw::AppHandle handle) -> asio::awaitable<void> {
      co_await manager->register_all_relay_endpoints(handle);
      if (manager->options_.hooks.redial_relay_gateways) {
        co_await manager->options_.hooks.redial_relay_gateways(handle);
      }
    }(self, app);
  });
}

std::optional<AccountStatus> AccountManager::end_sign_in(const fw::AppHandle& app, SignedOut next,
                                                       std::string_view log_reason) {
  std::optional<AccountStatus> status;
  {
    std::lock_guard lock(state_mutex_);
    if (!std::holds_alternative<SigningInState>(state_->value)) return std::nullopt;
    status = replace_state_locked(State{std::move(next)}, nullptr);
  }
  after_change(*status);
  emit_account_changed(app, *status, log_reason);
  return status;
}

AccountStatus AccountManager::cancel_sign_in(const fw::AppHandle& app) {
  if (auto ended = try_cancel_sign_in(app)) return *ended;
  return status();
}

std::optional<AccountStatus> AccountManager::try_cancel_sign_in(const fw::AppHandle& app) {
  return end_sign_in(app, SignedOut{std::string(cancelled_text)}, "sign-in cancelled");
}

// ---- session check ----

asio::awaitable<AccountStatus> AccountManager::check_session(fw::AppHandle app) {
  auto guard = check_lock_.try_lock();
  if (!guard) {
    auto waited = co_await check_lock_.lock();
    waited.unlock();
    co_return status();
  }
  std::optional<SessionCredentials> snapshot = session();
  if (!snapshot) co_return status();

  FetchResult fetched = co_await fetch_session(client_, snapshot->site_origin, snapshot->token);

  AccountStatus result;
  const char* label = nullptr;
  {
    std::unique_lock lock(state_mutex_);
    auto* in = std::get_if<SignedInState>(&state_->value);
    if (!in || in->token != snapshot->token) co_return status_locked();
    if (std::holds_alternative<NoSession>(fetched)) {
      file_.remove();
      result = replace_state_locked(State{SignedOut{std::string(gone_text)}}, nullptr);
      lock.unlock();
      after_change(result);
      emit_account_changed(app, result, "session gone");
      co_return result;
    }
    if (auto* failure = std::get_if<std::string>(&fetched)) {
      in->last_error = *failure;
      label = "account: site unreachable, session kept";
    } else {
      auto& session = std::get<FetchedSession>(fetched);
      in->user = std::move(session.user);
      in->checked_at_ms = std::max<std::int64_t>(0, options_.clock->system_now_ms());
      in->last_error.reset();
      if (session.new_token) in->token = std::move(*session.new_token);
      AccountFile file{.token = in->token, .user = in->user, .checked_at_ms = in->checked_at_ms,
                       .site_origin = in->site_origin};
      if (Status saved = file_.save(file); !saved) {
        PALV_ERROR(log_target, "could not write account.json", {"err", saved.error()});
      }
      label = "account: session confirmed";
    }
    g_relay_signed_in = true;
    result = status_locked();
  }
  if (auto* failure = std::get_if<std::string>(&fetched)) {
    PALV_WARN(log_target, "account: could not check the session", {"message", *failure});
  }
  PALV_INFO(log_target, label, {"state", "signed_in"});
  try {
    app.emit_json_text("account-changed", dump_json(account_status_json(result)));
  } catch (const std::exception& e) {
    PALV_WARN(log_target, "failed to emit account-changed", {"err", e.what()});
  }
  co_return result;
}

// ---- sign-out ----

asio::awaitable<AccountStatus> AccountManager::sign_out(SignedOut next, SignOutOps ops) {
  if (!ops.app_endpoint_ids) {
    ops.app_endpoint_ids = [this] {
      std::vector<std::string> ids;
      for (const auto& id : options_.relay_keys->endpoint_ids()) ids.push_back(id.text());
      return ids;
    };
  }
  if (!ops.delete_account_file) ops.delete_account_file = [this] { file_.remove(); };

  auto exclusive = co_await relay_lock_.write();
  std::optional<SessionCredentials> snapshot = session();
  if (snapshot) {
    std::vector<std::string> ids = ops.app_endpoint_ids();
    if (!ids.empty()) {
      HttpRequest request{.method = "DELETE", .url = snapshot->site_origin + "/api/relay/endpoints"};
      request.headers.push_back(bearer_header(snapshot->token));
      request.headers.push_back({.name = "Content-Type", .value = "application/json"});
      request.body = dump_json(nlohmann::json{{"ids", ids}});
      request.timeout = options_.short_timeout;
      Result<HttpResponse, HttpError> answer =
          Err(HttpError{.kind = HttpErrorKind::other, .detail = "the session token is not usable"});
      if (is_usable_token(snapshot->token)) answer = co_await client_.send(std::move(request));
      if (!answer) {
        PALV_WARN(log_target, "account: removing relay endpoints did not reach the site",
                  {"err", answer.error().text()});
      } else if (!answer->is_success()) {
        PALV_WARN(log_target, "account: relay endpoints not removed", {"status", status_text(answer->status)});
      }
    }
    co_await sign_out_request(client_, snapshot->site_origin, snapshot->token);
  }

  // The file goes in the same locked step as the state: a session check or a sign-in that
  // finishes meanwhile can neither write the file back nor leave a session behind.
  State previous;
  AccountStatus status;
  {
    std::lock_guard lock(state_mutex_);
    ops.delete_account_file();
    status = replace_state_locked(State{std::move(next)}, &previous);
  }
  after_change(status);
  exclusive.unlock();
  // A session that appeared after the snapshot was never ended at its site; end it now.
  if (auto* dropped = std::get_if<SignedInState>(&previous.value);
      dropped && (!snapshot || dropped->token != snapshot->token)) {
    co_await sign_out_request(client_, dropped->site_origin, dropped->token);
  }
  co_return status;
}

asio::awaitable<void> AccountManager::leave_site(fw::AppHandle app, std::string reason) {
  if (std::holds_alternative<SignedOut>(status())) co_return;
  if (options_.before_leaving_site) options_.before_leaving_site();
  // What to do is decided in the locked steps themselves, not on the look above: a sign-in
  // that finished since then is signed out (its file deleted, its session ended) instead of
  // being dropped as if it were still a sign-in.
  if (end_sign_in(app, SignedOut{reason}, "sign-in cancelled: site changed")) co_return;
  // Named, not a temporary in the co_await: g++ 12 destroys prvalue arguments of a
  // coroutine call inside a co_await twice.
  SignedOut end{std::move(reason)};
  AccountStatus next = co_await sign_out(std::move(end));
  emit_account_changed(app, next, "signed out: site changed");
}

// ---- relay endpoint registration ----

std::vector<RelayEndpoint> AccountManager::app_relay_endpoints() {
  std::vector<RelayEndpoint> out;
  for (const auto& id : options_.relay_keys->endpoint_ids()) {
    out.push_back(RelayEndpoint{.id = id.text(), .kind = "app", .label = app_relay_label()});
  }
  return out;
}

std::optional<AccountManager::RegistrationPlan> AccountManager::unregistered_endpoints(
    std::vector<RelayEndpoint> endpoints) {
  std::lock_guard lock(state_mutex_);
  const auto* in = std::get_if<SignedInState>(&state_->value);
  if (!in) return std::nullopt;
  std::lock_guard registry(registry_mutex_);
  std::vector<RelayEndpoint> kept;
  std::set<std::string> seen;
  for (RelayEndpoint& endpoint : endpoints) {
    if (registry_->registered.contains(endpoint.id) || !seen.insert(endpoint.id).second) continue;
    kept.push_back(std::move(endpoint));
  }
  if (kept.empty()) return std::nullopt;
  return RegistrationPlan{.token = in->token, .site_origin = in->site_origin,
                          .endpoints = std::move(kept), .generation = registry_->generation};
}

asio::awaitable<void> AccountManager::register_relay_endpoints(std::vector<RelayEndpoint> endpoints) {
  auto shared = co_await relay_lock_.read();
  auto plan = unregistered_endpoints(std::move(endpoints));
  if (!plan) co_return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RelayEndpoint& endpoint : plan->endpoints) list.push_back(relay_endpoint_json(endpoint));
  nlohmann::ordered_json body;
  body["endpoints"] = std::move(list);
  HttpRequest request{.method = "POST", .url = plan->site_origin + "/api/relay/endpoints"};
  request.headers.push_back(bearer_header(plan->token));
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = dump_json(body);
  request.timeout = options_.short_timeout;
  std::optional<std::string> failure;
  if (!is_usable_token(plan->token)) {
    failure = describe_failure(plan->site_origin, "the session token is not usable");
  } else {
    auto answer = co_await client_.send(std::move(request));
    if (!answer) {
      failure = describe_http_error(plan->site_origin, answer.error());
    } else if (!answer->is_success()) {
      failure = answered_text(plan->site_origin, answer->status);
    }
  }
  bool current = false;
  {
    std::lock_guard registry(registry_mutex_);
    current = registry_->generation == plan->generation;
    if (current && failure) {
      registry_->last_failure = options_.clock->steady_now();
    } else if (current) {
      for (const RelayEndpoint& endpoint : plan->endpoints) registry_->registered.insert(endpoint.id);
      registry_->last_failure.reset();
    }
  }
  const auto count = plan->endpoints.size();
  if (failure) {
    PALV_WARN(log_target, "account: could not register relay endpoints", {"message", *failure},
              {"count", count}, {"current", current});
  } else if (current) {
    PALV_INFO(log_target, "account: relay endpoints registered", {"count", count});
  } else {
    PALV_INFO(log_target, "account: relay endpoints registered for a session since ended; not recorded",
              {"count", count});
  }
}

asio::awaitable<void> AccountManager::ensure_relay_endpoints(RelayEndpoint extra) {
  {
    std::lock_guard registry(registry_mutex_);
    if (registry_->last_failure &&
        options_.clock->steady_now() - *registry_->last_failure < relay_hold_back) {
      co_return;
    }
  }
  std::vector<RelayEndpoint> list = app_relay_endpoints();
  list.push_back(std::move(extra));
  co_await register_relay_endpoints(std::move(list));
}

asio::awaitable<void> AccountManager::register_all_relay_endpoints(fw::AppHandle app) {
  std::vector<RelayEndpoint> list = app_relay_endpoints();
  std::vector<std::string> paired =
      options_.hooks.paired_host_ids ? options_.hooks.paired_host_ids() : std::vector<std::string>{};
  for (const std::string& host_id :
       machines::known_p2p_host_ids(paired, machines::machines_cache_path(options_.data_dir),
                                    options_.site_origin())) {
    if (auto endpoint = gateway_endpoint_for_host(host_id)) list.push_back(std::move(*endpoint));
  }
  if (options_.hooks.local_gateway_endpoint_id) {
    if (auto id = co_await options_.hooks.local_gateway_endpoint_id(app)) {
      list.push_back(gateway_endpoint_for_id(*id));
    }
  }
  co_await register_relay_endpoints(std::move(list));
}

void AccountManager::spawn_local_gateway_endpoint_task(const fw::AppHandle& app) {
  spawn_detached(app.executor(), [self = shared_from_this(), app]() -> asio::awaitable<void> {
    return [](std::shared_ptr<AccountManager> manager, fw::AppHandle handle) -> asio::awaitable<void> {
      if (!manager->options_.hooks.local_gateway_endpoint_id) co_return;
      auto id = co_await manager->options_.hooks.local_gateway_endpoint_id(handle);
      if (!id) co_return;
      std::vector<RelayEndpoint> only;
      only.push_back(gateway_endpoint_for_id(*id));
      co_await manager->register_relay_endpoints(std::move(only));
    }(self, app);
  });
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

// ---- commands ----

namespace {

std::string status_text_json(const AccountStatus& status) { return dump_json(account_status_json(status)); }

// Runs `body` with the application's AccountManager in a task of its own.
template <typename F>
void run_async_command(fw::CommandRequest& request, F body) {
  fw::run_command_task(request, "account command failed: ",
                   [body = std::move(body)](fw::CommandRequest& call) mutable -> asio::awaitable<void> {
                     auto& manager = call.app().state<AccountManager>();
                     co_await body(call, manager);
                   });
}

}  // namespace

void account_status_command(fw::CommandRequest& request) {
  request.resolve_json_text(status_text_json(request.app().state<AccountManager>().status()));
}

void account_sign_in_cancel_command(fw::CommandRequest& request) {
  auto& manager = request.app().state<AccountManager>();
  request.resolve_json_text(status_text_json(manager.cancel_sign_in(request.app())));
}

void account_sign_in_begin_command(fw::CommandRequest& request) {
  run_async_command(request, [](fw::CommandRequest& call, AccountManager& manager) -> asio::awaitable<void> {
    auto begun = co_await manager.begin_sign_in(call.app());
    if (begun) {
      call.resolve_json_text(status_text_json(begun.value()));
    } else {
      call.reject(nlohmann::json(begun.error()));
    }
  });
}

void account_refresh_command(fw::CommandRequest& request) {
  run_async_command(request, [](fw::CommandRequest& call, AccountManager& manager) -> asio::awaitable<void> {
    call.resolve_json_text(status_text_json(co_await manager.check_session(call.app())));
  });
}

void account_sign_out_command(fw::CommandRequest& request) {
  run_async_command(request, [](fw::CommandRequest& call, AccountManager& manager) -> asio::awaitable<void> {
    // One locked step decides: a sign-in that finishes meanwhile is signed out below rather
    // than the sign-out being lost to a cancel of a sign-in that is no longer there.
    if (auto cancelled = manager.try_cancel_sign_in(call.app())) {
      call.resolve_json_text(status_text_json(*cancelled));
      co_return;
    }
    SignedOut end{};
    AccountStatus status = co_await manager.sign_out(std::move(end));
    emit_account_changed(call.app(), status, "signed out");
    call.resolve_json_text(status_text_json(status));
  });
}

}  // namespace palv::account
