/*
 * Looks up the account's session and sends a request in its name, turning both a failed exchange
 * and a refusing reply into error text. A missing account manager reads as signed out in the
 * lookup, whereas sending takes the manager as present, so callers get their session from the
 * lookup first.
 */
#include "voice/site_call.hpp"

#include "account/site_api.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace palv::voice {

std::optional<account::SessionCredentials> signed_in_session(const fw::AppHandle& app) {
  auto* manager = app.try_state<account::AccountManager>();
  if (manager == nullptr) return std::nullopt;
  return manager->session();
}

asio::awaitable<Result<HttpResponse>> send_for_session(const fw::AppHandle& app,
                                                       account::SessionCredentials session,
                                                       HttpRequest request) {
  const HttpClient client = app.state<account::AccountManager>().site_client();
  request.headers.push_back(account::bearer_header(session.token));
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return err(account::describe_http_error(session.site_origin, answer.error()));
  if (!answer->is_success()) co_return err(account::site_error_text(answer.value(), session.site_origin));
  co_return std::move(answer).value();
}

}  // namespace palv::voice
