// Device-code sign-in: asking for a code, polling for the token, and the end of a sign-in.
#include <asio/this_coro.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

#include "account/account_manager.hpp"
#include "account/account_manager_internal.hpp"
#include "account/device_code.hpp"
#include "account/site_api.hpp"
#include "core/duration.hpp"
#include "core/logging.hpp"
#include "framework/app_handle.hpp"

namespace palv::account {

namespace {

constexpr std::string_view cancelled_text = "Sign-in cancelled.";
constexpr std::string_view unsaved_prefix = "Signed in, but the session could not be saved on this device: ";
constexpr std::string_view unloaded_prefix = "Approved, but the account could not be loaded. ";
constexpr std::uint64_t slow_down_secs = 5;

}  // namespace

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
    if (std::holds_alternative<SignedInState>(state_->value) || options_.site_origin() != origin ||
        shutting_down_) {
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
    // The whole pause of the site's interval (at least 1 s; one too large for the clock ends at
    // the clock's end), then the code's expiry, once per cycle, before the request.
    try {
      co_await clock.sleep_until(saturating_deadline(clock.steady_now(), saturating_seconds(interval_secs)));
    } catch (const std::system_error&) {
      co_return;
    }
    if (!is_current_attempt(attempt, origin)) co_return;
    if (clock.system_now_ms() >= expires_at_ms) {
      finish_sign_in(app, attempt, origin, SignInOutcome{.text = std::string(expired_text)});
      co_return;
    }
    HttpRequest request{.method = "POST", .url = auth_url(origin, "device/token")};
    request.headers.push_back({.name = "Content-Type", .value = "application/json"});
    request.body = token_request_body(device_code);
    auto answer = co_await client_.send(std::move(request));
    TokenPollOutcome outcome = classify_token_answer(origin, answer);
    // An abort that came during the site call had nothing to cancel: look before waiting again.
    if (outcome.kind != Kind::granted && !is_current_attempt(attempt, origin)) co_return;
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
  spawn_background(app, [self = shared_from_this(), origin = std::move(origin),
                         token = std::move(token)]() -> asio::awaitable<void> {
    return sign_out_request(self->client_, origin, token);
  });
}

void AccountManager::after_sign_in(const fw::AppHandle& app) {
  if (options_.hooks.spawn_machines_refresh) options_.hooks.spawn_machines_refresh(app);
  spawn_background(app, [self = shared_from_this(), app]() -> asio::awaitable<void> {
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

}  // namespace palv::account
