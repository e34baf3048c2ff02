// Sign-out, and the account's part of a change of the configured site.
#include <utility>

#include "account/account_events.hpp"
#include "account/account_manager.hpp"
#include "account/account_manager_internal.hpp"
#include "account/site_api.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "framework/app_handle.hpp"
#include "machines/relay_key.hpp"

namespace palv::account {

asio::awaitable<AccountStatus> AccountManager::sign_out(SignedOut next, SignOutOps ops) {
  return on_strand(sign_out_on_strand(std::move(next), std::move(ops)));
}

asio::awaitable<AccountStatus> AccountManager::sign_out_on_strand(SignedOut next, SignOutOps ops) {
  auto self = shared_from_this();
  if (!ops.app_endpoint_ids) {
    ops.app_endpoint_ids = [this] {
      std::vector<std::string> ids;
      for (const auto& id : options_.relay_keys->endpoint_ids()) ids.push_back(id.text());
      return ids;
    };
  }
  if (!ops.delete_account_file) ops.delete_account_file = [this] { file_.remove(); };

  RelayTurn turn = co_await RelayTurn::take(*this, RelayTurn::alone);
  std::optional<SessionCredentials> snapshot;
  if (const auto* in = std::get_if<SignedInState>(&state())) {
    snapshot = SessionCredentials{.token = in->token, .site_origin = in->site_origin, .user_id = in->user.id};
  }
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

  // The file goes in the same step as the state: a session check or a sign-in that finishes
  // meanwhile can neither write the file back nor leave a session behind.
  take_page_cancel();
  ops.delete_account_file();
  State previous;
  AccountStatus status = replace_state(std::move(next), &previous);
  after_change(status);
  turn.give_back();
  // A session that appeared after the snapshot was never ended at its site; end it now.
  if (auto* dropped = std::get_if<SignedInState>(&previous);
      dropped && (!snapshot || dropped->token != snapshot->token)) {
    co_await sign_out_request(client_, dropped->site_origin, dropped->token);
  }
  co_return status;
}

asio::awaitable<void> AccountManager::leave_site(fw::AppHandle app, std::string reason) {
  if (std::holds_alternative<SignedOut>(status())) co_return;
  if (options_.before_leaving_site) options_.before_leaving_site();
  auto leave = leave_site_on_strand(std::move(app), std::move(reason));
  co_await on_strand(std::move(leave));
}

asio::awaitable<void> AccountManager::leave_site_on_strand(fw::AppHandle app, std::string reason) {
  auto self = shared_from_this();
  // What to do is decided here, not on the look above: a sign-in that finished since then is
  // signed out (its file deleted, its session ended) instead of being dropped as if it were
  // still a sign-in.
  if (end_sign_in(app, SignedOut{reason}, "sign-in cancelled: site changed")) co_return;
  // Named, not a temporary in the co_await: g++ 12 destroys prvalue arguments of a
  // coroutine call inside a co_await twice.
  SignedOut end{std::move(reason)};
  SignOutOps ops{};
  AccountStatus next = co_await sign_out_on_strand(std::move(end), std::move(ops));
  emit_account_changed(app, next, "signed out: site changed");
}

}  // namespace palv::account
