#include "machines/site_calls.hpp"

#include "account/site_api.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace palv::machines {

namespace {

constexpr std::string_view unknown_code_text =
    "That code is unknown or has expired; run `gw login` again for a new one";

// `error` or `message` of a {error?, message?} body whose values are texts or null.
std::optional<std::string> site_text(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> fields[2];
  const char* keys[2] = {"error", "message"};
  for (int i = 0; i < 2; ++i) {
    auto it = parsed->find(keys[i]);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    fields[i] = it->get<std::string>();
  }
  const std::optional<std::string>& chosen = fields[0] ? fields[0] : fields[1];
  if (!chosen || trim_white_space(*chosen).empty()) return std::nullopt;
  return chosen;
}

}  // namespace

std::string format_approval_code(std::string_view code) {
  std::string kept;
  for (char c : code) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      kept += c;
    } else if (c >= 'a' && c <= 'z') {
      kept += static_cast<char>(c - 'a' + 'A');
    }
  }
  if (kept.size() == 8) return kept.substr(0, 4) + "-" + kept.substr(4);
  return kept;
}

std::string site_error_text(const HttpResponse& reply, std::string_view site_origin) {
  if (reply.status == 401) {
    return account::site_host(site_origin) + " did not accept this device's session; sign in again";
  }
  if (auto text = site_text(reply.body)) return *text;
  return account::answered_text(site_origin, reply.status);
}

asio::awaitable<Status> approve_device_code(const account::AccountManager& account,
                                            account::SessionCredentials session, std::string code) {
  nlohmann::ordered_json body;
  body["user_code"] = format_approval_code(code);
  HttpRequest request{.method = "POST", .url = session.site_origin + "/api/machines/approve"};
  request.headers.push_back(account::bearer_header(session.token));
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = dump_json(body);
  auto answer = co_await account.site_client().send(std::move(request));
  if (!answer) co_return err(account::describe_http_error(session.site_origin, answer.error()));
  if (answer->is_success()) co_return Status{};
  if (answer->status == 404) co_return err(std::string(unknown_code_text));
  co_return err(site_error_text(answer.value(), session.site_origin));
}

}  // namespace palv::machines
