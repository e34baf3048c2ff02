// The session check: re-validating the stored session with the site.
#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "account/account_manager.hpp"
#include "account/account_manager_internal.hpp"
#include "account/site_api.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "framework/app_handle.hpp"

namespace palv::account {

namespace {

constexpr std::string_view gone_text = "This device was signed out: the session was revoked or expired.";

}  // namespace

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
      // Whoever the news moves to check again (a refusal that follows it) starts a check of its
      // own instead of taking this one's answer.
      guard->unlock();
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
  guard->unlock();
  try {
    app.emit_json_text("account-changed", dump_json(account_status_json(result)));
  } catch (const std::exception& e) {
    PALV_WARN(log_target, "failed to emit account-changed", {"err", e.what()});
  }
  co_return result;
}

}  // namespace palv::account
