// The session check: re-validating the stored session with the site.
#include <algorithm>
#include <exception>
#include <utility>

#include "account/account_events.hpp"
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

asio::awaitable<AccountStatus> AccountManager::check_session(fw::AppHandle app) {
  return on_strand(check_session_on_strand(std::move(app)));
}

asio::awaitable<AccountStatus> AccountManager::check_session_on_strand(fw::AppHandle app) {
  auto self = shared_from_this();
  if (checking_) {
    co_await check_ended_.wait();
    co_return status();
  }
  const auto* stored = std::get_if<SignedInState>(&state());
  if (!stored) co_return status();
  const std::string token = stored->token;
  const std::string origin = stored->site_origin;
  checking_ = true;
  // Ends the check before the page is told: whoever the news moves to check again (a refusal
  // that follows it) starts a check of its own instead of taking this one's answer.
  auto end_check = [this] {
    checking_ = false;
    check_ended_.notify_all();
  };

  FetchResult fetched;
  try {
    fetched = co_await fetch_session(client_, origin, token);
  } catch (...) {
    end_check();
    throw;
  }

  auto* in = std::get_if<SignedInState>(&state());
  // Signed out, or signed in again, while the site answered: that answer is not this
  // session's.
  if (!in || in->token != token) {
    end_check();
    co_return status();
  }
  if (std::holds_alternative<NoSession>(fetched)) {
    file_.remove();
    AccountStatus gone = replace_state(SignedOut{std::string(gone_text)});
    end_check();
    after_change(gone);
    emit_account_changed(app, gone, "session gone");
    co_return gone;
  }
  const char* label = nullptr;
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
  publish_in_place();
  g_relay_signed_in = true;
  AccountStatus result = status();
  end_check();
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

}  // namespace palv::account
