// Device-code sign-in: asking for a code, polling for the token, and the end of a sign-in.
#include <asio/this_coro.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

#include "account/account_events.hpp"
#include "account/account_manager.hpp"
#include "account/account_manager_internal.hpp"
#include "account/device_code.hpp"
#include "account/site_api.hpp"
#include "core/duration.hpp"
#include "core/logging.hpp"
#include "framework/app_handle.hpp"

namespace palv::account {

namespace {

constexpr std::string_view unsaved_prefix = "Signed in, but the session could not be saved on this device: ";
constexpr std::string_view unloaded_prefix = "Approved, but the account could not be loaded. ";
constexpr std::uint64_t slow_down_secs = 5;

}  // namespace

// ---- device-code sign-in ----

asio::awaitable<Result<AccountStatus>> AccountManager::begin_sign_in(fw::AppHandle app) {
  // Carried out in an optional: a value that crosses co_spawn must be default-constructible.
  std::optional<Result<AccountStatus>> outcome;
  auto body = [](std::shared_ptr<AccountManager> self, fw::AppHandle handle,
                 std::optional<Result<AccountStatus>>& out) -> asio::awaitable<void> {
    out.emplace(co_await self->begin_sign_in_on_strand(std::move(handle)));
  }(shared_from_this(), std::move(app), outcome);
  co_await on_strand(std::move(body));
  co_return std::move(*outcome);
}

asio::awaitable<Result<AccountStatus>> AccountManager::begin_sign_in_on_strand(fw::AppHandle app) {
  auto self = shared_from_this();
  if (std::holds_alternative<SignedInState>(state())) co_return status();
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

  // A session that arrived while the code was on its way stays, and a code of a site that is
  // no longer the configured one is not offered.
  if (std::holds_alternative<SignedInState>(state()) || options_.site_origin() != origin || shutting_down_) {
    co_return status();
  }
  const std::int64_t expires_at_ms = code_expiry_ms(options_.clock->system_now_ms(), reply->expires_in);
  const std::uint64_t interval = poll_interval_secs(reply->interval);
  AccountStatus status = replace_state(SigningInState{
      .view = SigningIn{.user_code = format_user_code(reply->user_code),
                        .verification_url = reply->verification_url(),
                        .expires_at_ms = expires_at_ms},
      .poll = nullptr,
      .site_origin = origin});
  // The poll starts once its state is in place, and only this state's change stops it.
  std::get<SigningInState>(*state_).poll =
      spawn_background(poll_device_token(app, reply->device_code, interval, expires_at_ms, origin));
  emit_account_changed(app, status, "sign-in begun, waiting for the browser");
  co_return status;
}

asio::awaitable<bool> AccountManager::poll_stopped() {
  // A cancel of the page's is taken over first: it stops this poll.
  take_page_cancel();
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  co_return cancelled != asio::cancellation_type::none;
}

asio::awaitable<void> AccountManager::poll_device_token(fw::AppHandle app, std::string device_code,
                                                        std::uint64_t interval_secs,
                                                        std::int64_t expires_at_ms,
                                                        std::string origin) {
  auto self = shared_from_this();
  // A change of the state cancels this task, which interrupts the sleep; site calls run to
  // their end instead of throwing, so that a token already issued is always either kept or
  // ended. The strand runs nothing else between a look at the cancellation and what follows.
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
    if (co_await poll_stopped()) co_return;
    if (clock.system_now_ms() >= expires_at_ms) {
      finish_sign_in(app, origin, SignInOutcome{.text = std::string(expired_text)});
      co_return;
    }
    HttpRequest request{.method = "POST", .url = auth_url(origin, "device/token")};
    request.headers.push_back({.name = "Content-Type", .value = "application/json"});
    request.body = token_request_body(device_code);
    auto answer = co_await client_.send(std::move(request));
    TokenPollOutcome outcome = classify_token_answer(origin, answer);
    // A stop that came during the site call had nothing to cancel: look before going on.
    if (co_await poll_stopped()) {
      if (outcome.kind == Kind::granted) spawn_revoke(origin, std::move(outcome.text));
      co_return;
    }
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
        finish_sign_in(app, origin, SignInOutcome{.text = std::move(outcome.text)});
        co_return;
      case Kind::granted:
        break;
    }
    std::string access_token = std::move(outcome.text);
    FetchResult fetched = co_await fetch_session(client_, origin, access_token);
    SignInOutcome result;
    if (auto* session = std::get_if<FetchedSession>(&fetched)) {
      std::string keep = session->new_token ? std::move(*session->new_token) : std::move(access_token);
      result = SignInOutcome{.approved = true, .token = std::move(keep), .user = std::move(session->user)};
    } else if (std::holds_alternative<NoSession>(fetched)) {
      result = SignInOutcome{.text = site_host(origin) + " issued a session it then did not recognise."};
    } else {
      co_await sign_out_request(client_, origin, access_token);
      result = SignInOutcome{.text = std::string(unloaded_prefix) + std::get<std::string>(fetched)};
    }
    if (co_await poll_stopped()) {
      if (result.approved) spawn_revoke(origin, std::move(result.token));
      co_return;
    }
    finish_sign_in(app, origin, std::move(result));
    co_return;
  }
}

// Runs inside the poll task, on the strand, without suspending, right after the poll found
// itself still running: every change of the state stops the poll, so its sign-in is the
// current one unless the page has cancelled it since.
void AccountManager::finish_sign_in(const fw::AppHandle& app, const std::string& origin, SignInOutcome outcome) {
  const bool current = std::holds_alternative<SigningInState>(state());
  if (!outcome.approved) {
    if (!current) return;
    if (!try_replace_state(SignedOut{std::move(outcome.text)})) return;  // the page's cancel won
    AccountStatus status = status_of(*published_by_strand_);
    after_change(status);
    emit_account_changed(app, status, "sign-in ended");
    return;
  }
  if (!current) {
    spawn_revoke(origin, std::move(outcome.token));
    return;
  }
  const std::int64_t checked_at = options_.clock->system_now_ms();
  AccountFile file{.token = outcome.token, .user = outcome.user, .checked_at_ms = checked_at,
                   .site_origin = origin};
  Status saved = file_.save(file);
  if (options_.after_account_saved) options_.after_account_saved();

  // A cancel of the page's that came while the file was written wins, and the session this
  // sign-in brought is dropped.
  State next = saved ? State{SignedInState{.token = outcome.token,
                                           .site_origin = origin,
                                           .user = std::move(outcome.user),
                                           .checked_at_ms = checked_at,
                                           .last_error = std::nullopt}}
                     : State{SignedOut{std::string(unsaved_prefix) + saved.error()}};
  if (!try_replace_state(std::move(next))) {
    take_page_cancel();
    if (saved) file_.remove();
    spawn_revoke(origin, std::move(outcome.token));
    return;
  }
  AccountStatus status = status_of(*published_by_strand_);
  after_change(status);
  if (!saved) {
    PALV_ERROR(log_target, "could not write account.json", {"err", saved.error()});
    emit_account_changed(app, status, "sign-in failed to persist");
    spawn_revoke(origin, std::move(outcome.token));
    return;
  }
  emit_account_changed(app, status, "signed in");
  after_sign_in(app);
}

void AccountManager::spawn_revoke(std::string origin, std::string token) {
  spawn_background([](std::shared_ptr<AccountManager> self, std::string site, std::string ended) -> asio::awaitable<void> {
    co_await sign_out_request(self->client_, std::move(site), std::move(ended));
  }(shared_from_this(), std::move(origin), std::move(token)));
}

void AccountManager::after_sign_in(const fw::AppHandle& app) {
  if (options_.hooks.spawn_machines_refresh) options_.hooks.spawn_machines_refresh(app);
  spawn_background([](std::shared_ptr<AccountManager> self, fw::AppHandle handle) -> asio::awaitable<void> {
    co_await self->register_all_relay_endpoints(handle);
    if (self->options_.hooks.redial_relay_gateways) co_await self->options_.hooks.redial_relay_gateways(handle);
  }(shared_from_this(), app));
}

std::optional<AccountStatus> AccountManager::end_sign_in(const fw::AppHandle& app, SignedOut next,
                                                       std::string_view log_reason) {
  if (!std::holds_alternative<SigningInState>(state())) return std::nullopt;
  // The page's cancel, landing between the look and the change, ends the sign-in instead.
  if (!try_replace_state(std::move(next))) {
    take_page_cancel();
    return status();
  }
  AccountStatus status = status_of(*published_by_strand_);
  after_change(status);
  emit_account_changed(app, status, log_reason);
  return status;
}

}  // namespace palv::account
