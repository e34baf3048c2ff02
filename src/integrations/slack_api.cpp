/*
 * Builds the form-encoded POST for one Slack Web API method, sends it, and turns what comes back
 * into either the reply object or a SlackError holding a sentence for the user. slack_api_call
 * drives the path: it gets a client, encodes the parameters with slack_form_body, sends, and hands
 * status, Retry-After and body to slack_reply_error. That function and the other helpers do no I/O
 * and keep no state between calls.
 */
#include "integrations/slack_api.hpp"

#include <limits>

#include "core/json.hpp"
#include "core/text.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_reply_json.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;

constexpr std::string_view rejected_token =
    "Slack rejected this token. It may have been revoked or mistyped; copy it again from the app's OAuth & "
    "Permissions page.";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::string_view slack_error_code_name(SlackErrorCode code) noexcept {
  switch (code) {
    case SlackErrorCode::not_connected: return "not_connected";
    case SlackErrorCode::unauthorized: return "unauthorized";
    case SlackErrorCode::missing_scope: return "missing_scope";
    case SlackErrorCode::not_found: return "not_found";
    case SlackErrorCode::wrong_workspace: return "wrong_workspace";
    case SlackErrorCode::network: return "network";
    // Shares the return below the switch, which also answers a value outside the enumeration.
    case SlackErrorCode::other: break;
  }
  return "other";
}

std::string serialize_slack_error(const SlackError& error) {
  nlohmann::ordered_json out;
  out["code"] = slack_error_code_name(error.code);
  out["message"] = error.message;
  return dump_json(out);
}

std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and hex[c >> 4] would index
    // before the table. As unsigned it gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string slack_form_body(const SlackParams& params) {
  std::string body;
  for (const auto& [key, value] : params) {
    // A pair adds at least "=", so the body is empty only before the first pair, even when that
    // pair's key and value are empty.
    if (!body.empty()) body += '&';
    body += form_urlencode(key);
    body += '=';
    body += form_urlencode(value);
  }
  return body;
}

std::optional<std::uint64_t> slack_retry_after(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (char ch : *header) {
    const auto c = static_cast<unsigned char>(ch);
    // Checked before trimming, so a control byte at either end refuses the header too.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view v = trim_white_space(*header);
  // One leading plus is accepted: "+30" gives 30, while "+" alone leaves nothing and is refused.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161 a final 5 still fits the maximum of 18446744073709551615; a final 6 is
    // refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

SlackError slack_rate_limit_error(std::optional<std::uint64_t> retry_after) {
  // Zero is treated like a missing value, so the user is never told to try again in 0 seconds.
  const std::string when =
      retry_after && *retry_after >= 1 ? "in " + std::to_string(*retry_after) + " seconds" : "in a minute";
  return {SlackErrorCode::other, "Slack is limiting requests from this token. Try again " + when + "."};
}

SlackError slack_transport_error(const HttpError& error) {
  return {SlackErrorCode::network, "Couldn't reach Slack: " + transport_cause(error) + "."};
}

SlackReply slack_reply_error(std::string_view method, int status, std::optional<std::uint64_t> retry_after,
                             std::string_view body) {
  // Judged before the body is parsed, so a rate-limited answer needs no JSON.
  if (status == 429) return Err{slack_rate_limit_error(retry_after)};
  // Names may repeat, as in any JSON value Slack sends (slack_reply_json.hpp).
  auto parsed = read_slack_reply_json(body);
  if (!parsed || !parsed.value().is_object()) {
    return Err{SlackError{SlackErrorCode::other, "Slack answered " + std::string(method) + " with HTTP " +
                                                     std::to_string(status) + " and no reply."}};
  }
  Json reply = std::move(parsed).value();
  // The body's "ok" decides, whatever the HTTP status. A missing "ok", or one that isn't a
  // boolean, counts as a failure.
  if (auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
  std::string name = "unknown_error";
  if (auto e = reply.find("error"); e != reply.end() && e->is_string()) name = e->get<std::string>();
  // All of these condemn the token itself, so they share one sentence asking for a new copy.
  if (one_of(name, {"not_authed", "invalid_auth", "token_revoked", "token_expired", "account_inactive",
                    "not_allowed_token_type"})) {
    return Err{SlackError{SlackErrorCode::unauthorized, std::string(rejected_token)}};
  }
  if (name == "missing_scope") {
    std::string scope = "a scope it needs";
    if (auto n = reply.find("needed"); n != reply.end() && n->is_string()) scope = n->get<std::string>();
    return Err{SlackError{SlackErrorCode::missing_scope,
                          "The Slack app is missing the " + scope +
                              " scope. Add it under OAuth & Permissions, reinstall the app, and paste the new token."}};
  }
  // The limit can also be named in a body with another status; both ways give the same sentence.
  if (name == "ratelimited") return Err{slack_rate_limit_error(retry_after)};
  if (one_of(name, {"user_not_found", "channel_not_found", "thread_not_found", "message_not_found"})) {
    return Err{SlackError{SlackErrorCode::not_found, "Slack: " + name}};
  }
  return Err{SlackError{SlackErrorCode::other, "Slack couldn't do " + std::string(method) + ": " + name + "."}};
}

// Token, method and parameters are taken by value so that they live in the coroutine's frame while
// it is suspended. The runtime is only referenced and must outlive the call.
asio::awaitable<SlackReply> slack_api_call(Runtime& runtime, std::string token, std::string method,
                                           SlackParams params) {
  auto client = service_client(Service::slack, runtime);
  if (!client) co_return Err{SlackError{SlackErrorCode::network, "Couldn't reach Slack: " + client.error() + "."}};
  HttpRequest request;
  request.method = "POST";
  request.url = service_origin(Service::slack) + "/api/" + method;
  request.headers.push_back(HttpHeader{"Authorization", "Bearer " + token, true});
  request.headers.push_back(HttpHeader{"Content-Type", "application/x-www-form-urlencoded", false});
  request.body = slack_form_body(params);
  auto sent = co_await client.value().send(std::move(request));
  if (!sent) co_return Err{slack_transport_error(sent.error())};
  // Refers into `sent`, which lives until the reply has been judged, so the body passed on as a
  // view stays valid.
  const HttpResponse& response = sent.value();
  co_return slack_reply_error(method, response.status, slack_retry_after(response.header("Retry-After")),
                              response.body);
}

}  // namespace palv::integrations
