// Sign-out, and the account's part of a change of the configured site.
#include <mutex>
#include <utility>

#include "account/account_manager.hpp"
#include "account/account_manager_internal.hpp"
#include "account/site_api.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "framework/app_handle.hpp"
#include "machines/relay_key.hpp"

namespace palv::account {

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

}  // namespace palv::account
