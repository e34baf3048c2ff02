/*
 * Builds the texts and requests of the site's account API and turns its answers into values. The
 * JSON readers reject a body of the wrong shape with an error or an empty result, and the text
 * helpers turn a failure into one line naming the host. fetch_session joins these: it checks the
 * token, sends the request, looks at the transport result and then the status, and parses the body
 * last, so each failure ends as a text in the FetchResult. sign_out_request takes the same path
 * but reports problems only as warnings.
 */
#include "account/site_api.hpp"

#include "account/log_target.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

#ifndef PALV_PLATFORM
#error "PALV_PLATFORM must be defined by the build"
#endif
#ifndef PALV_VERSION
#error "PALV_VERSION must be defined by the build"
#endif

namespace palv::account {

namespace {

// `error` or `message` of a {error?, message?} body whose values are texts or null.
std::optional<std::string> site_text(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> fields[2];
  const char* keys[2] = {"error", "message"};
  for (int i = 0; i < 2; ++i) {
    auto it = parsed->find(keys[i]);
    if (it == parsed->end() || it->is_null()) continue;
    // One value of the wrong type discards the whole body: {"error": "x", "message": 5} gives
    // nothing, although "x" was already read.
    if (!it->is_string()) return std::nullopt;
    fields[i] = it->get<std::string>();
  }
  // A string under "error" wins even when it is blank. With {"error": " ", "message": "m"} the
  // blank text is chosen and the result is empty, so "message" is not tried. The blank test works
  // on a trimmed text, but the text is returned untrimmed.
  const std::optional<std::string>& chosen = fields[0] ? fields[0] : fields[1];
  if (!chosen || trim_white_space(*chosen).empty()) return std::nullopt;
  return chosen;
}

using Json = nlohmann::json;

// Copies the fields one at a time and stops at the first bad one. "id" and "email" must be
// strings; "name" and "image" may be absent or null, which leaves the field at its default.
Result<AccountUser> read_wire_user(const Json& value) {
  if (!value.is_object()) return err("\"user\" is not an object");
  AccountUser user;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return err("user: \"id\" is missing or not a string");
  user.id = id->get<std::string>();
  auto name = value.find("name");
  if (name != value.end() && !name->is_null()) {
    if (!name->is_string()) return err("user: \"name\" is not a string");
    user.name = name->get<std::string>();
  }
  auto email = value.find("email");
  if (email == value.end() || !email->is_string()) {
    return err("user: \"email\" is missing or not a string");
  }
  user.email = email->get<std::string>();
  auto verified = value.find("emailVerified");
  // Unlike "name" and "image", a null here is an error, since null is not a boolean; only an
  // absent key keeps the default.
  if (verified != value.end()) {
    if (!verified->is_boolean()) return err("user: \"emailVerified\" is not a boolean");
    user.email_verified = verified->get<bool>();
  }
  auto image = value.find("image");
  if (image != value.end() && !image->is_null()) {
    if (!image->is_string()) return err("user: \"image\" is not a string");
    user.image = image->get<std::string>();
  }
  return user;
}

}  // namespace

std::string app_user_agent() {
  return std::string("Palvenor/") + PALV_VERSION + " (" + PALV_PLATFORM + ")";
}

std::string site_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

std::string auth_url(std::string_view origin, std::string_view path) {
  std::string url(origin);
  url += "/api/auth/";
  url += path;
  return url;
}

HttpHeader bearer_header(std::string_view token) {
  return HttpHeader{.name = "Authorization", .value = "Bearer " + std::string(token),
                    .sensitive = true};
}

std::string describe_failure(std::string_view origin, std::string_view cause) {
  return "Couldn't reach " + site_host(origin) + ": " + std::string(cause);
}

std::string describe_http_error(std::string_view origin, const HttpError& error) {
  return describe_failure(origin, error.text());
}

std::string answered_text(std::string_view origin, int status) {
  return site_host(origin) + " answered " + status_text(status);
}

std::string site_error_text(const HttpResponse& reply, std::string_view site_origin) {
  // Tested before the body is read, so a 401 gives the sign-in hint whatever text the site sent
  // with it.
  if (reply.status == 401) {
    return site_host(site_origin) + " did not accept this device's session; sign in again";
  }
  if (auto text = site_text(reply.body)) return *text;
  return answered_text(site_origin, reply.status);
}

std::optional<std::string> read_error_code(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto code = parsed->find("error");
  // Stricter and plainer than site_text: "message" is not consulted, and a blank code is returned
  // as it stands.
  if (code == parsed->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

Result<std::optional<AccountUser>> parse_session_reply(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return err("the answer is not JSON: " + parsed.error().text());
  // Null must be tested before is_object(), which is false for null and would turn "no session"
  // into an error.
  if (parsed->is_null()) return std::optional<AccountUser>{};
  if (!parsed->is_object()) return err("the answer is not a session object");
  auto user = parsed->find("user");
  if (user == parsed->end()) return err("the answer has no \"user\"");
  auto read = read_wire_user(*user);
  if (!read) return err(read.error());
  return std::optional<AccountUser>{std::move(read).value()};
}

// The origin and token are taken by value so that they live in the coroutine frame across the
// await. The client is only referenced and must outlive the call.
asio::awaitable<FetchResult> fetch_session(const HttpClient& client, std::string origin,
                                           std::string token) {
  // Checked before the header is built, so an unusable token ends in a failure text and no request
  // is sent.
  if (!is_usable_token(token)) {
    co_return describe_failure(origin, "the session token is not usable");
  }
  HttpRequest request{.method = "GET", .url = auth_url(origin, "get-session")};
  request.headers.push_back(bearer_header(token));
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return describe_http_error(origin, answer.error());
  const HttpResponse& response = answer.value();
  if (!response.is_success()) co_return answered_text(origin, response.status);
  std::optional<std::string> new_token;
  // A header that is_replacement_token turns down is ignored, and the session is still returned
  // without a new token.
  if (auto header = response.header("set-auth-token"); header && is_replacement_token(*header)) {
    new_token = std::string(*header);
  }
  auto reply = parse_session_reply(response.body);
  if (!reply) co_return describe_failure(origin, reply.error());
  // The outer Result holds a value here, but its optional may be empty; this return makes the
  // dereference below valid.
  if (!reply.value()) co_return NoSession{};
  co_return FetchedSession{.user = std::move(*reply.value()), .new_token = std::move(new_token)};
}

asio::awaitable<void> sign_out_request(const HttpClient& client, std::string origin,
                                       std::string token) {
  if (!is_usable_token(token)) {
    PALV_WARN(log_target, "account: sign-out did not reach the site",
              {"err", "the session token is not usable"});
    co_return;
  }
  HttpRequest request{.method = "POST", .url = origin + "/api/auth/sign-out"};
  request.headers.push_back(bearer_header(token));
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = "{}";
  request.timeout = std::chrono::milliseconds(short_site_timeout);
  auto answer = co_await client.send(std::move(request));
  // No response at all and a response outside the success range are logged apart; a successful
  // sign-out logs nothing.
  if (!answer) {
    PALV_WARN(log_target, "account: sign-out did not reach the site", {"err", answer.error().text()});
  } else if (!answer->is_success()) {
    PALV_WARN(log_target, "account: sign-out was not accepted",
              {"status", status_text(answer->status)});
  }
}

}  // namespace palv::account
