#include "voice/site_call.hpp"

#include "account/site_api.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace palv::voice {

std::string site_error_text(const HttpResponse& reply, std::string_view site_origin) {
  if (reply.status == 401) {
    return account::site_host(site_origin) + " did not accept this device's session; sign in again";
  }
  auto parsed = parse_json(reply.body);
  if (parsed && parsed->is_object()) {
    const nlohmann::json& body = parsed.value();
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = body.find(key);
      if (it == body.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::optional<std::string> chosen = text_of("error");
    if (!chosen) chosen = text_of("message");
    if (chosen && !trim_white_space(*chosen).empty()) return *chosen;
  }
  return account::answered_text(site_origin, reply.status);
}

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
  if (!answer->is_success()) co_return err(site_error_text(answer.value(), session.site_origin));
  co_return std::move(answer).value();
}

}  // namespace palv::voice
