/*
 * Carries the page's push commands to the site and hands the outcome back as JSON text. Each
 * command body reads its arguments from the request, awaits the matching call and passes the
 * result to answer(), which resolves or rejects the request. Registering and unregistering a
 * device share device_call and need a signed-in session. A grant uses an HTTP client of its own
 * and works without a session; its reply is judged by grant_outcome, which can be run on a
 * response alone.
 */
#include "push/site.hpp"

#include "account/account_manager.hpp"
#include "account/site_api.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "framework/command.hpp"
#include "voice/site_call.hpp"

namespace palv::push {
namespace {

using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr std::string_view decode_failure = "error decoding response body";
constexpr std::string_view body_failure = "request or response body error";

PushError failure(std::string message) { return PushError{std::move(message), false}; }

// The account's device list call for the signed-in session: null, or the PushError.
asio::awaitable<Result<std::string, PushError>> device_call(fw::AppHandle app, std::string method,
                                                            Ordered body) {
  // Without a session the call ends here, before a request is built.
  auto session = voice::signed_in_session(app);
  if (!session) co_return Err{failure(std::string(push_sign_in_text))};
  HttpRequest request{.method = std::move(method), .url = session->site_origin + "/api/push/devices"};
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = dump_json(body);
  // The URL above was built from the session first, because the session is moved away here.
  auto answer = co_await voice::send_for_session(app, std::move(*session), std::move(request));
  if (!answer) co_return Err{failure(std::move(answer).error())};
  // The content of the site's answer is not passed on; the page's promise resolves with JSON null.
  co_return std::string("null");
}

// A success already holds JSON text and goes out as it is; only the error still has to be turned
// into JSON.
void answer(fw::CommandRequest& request, const Result<std::string, PushError>& outcome) {
  if (outcome) {
    request.resolve_json_text(outcome.value());
  } else {
    request.reject_json_text(dump_json(push_error_json(outcome.error())));
  }
}

template <typename T>
T arg(const fw::CommandRequest& request, std::string_view key) {
  // value() relies on the argument table having declared this key with the same type T; a key
  // missing from the table would reach this line unchecked.
  return std::move(request.arg<T>(key)).value();  // checked by the dispatcher
}

}  // namespace

std::optional<GrantReply> read_grant_reply(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = parsed.value();
  GrantReply out;
  // Both text members follow one rule: missing or null leaves the target empty, while a value of
  // another type rejects the whole reply instead of just that member.
  for (const auto& [key, target] : {std::pair{"grant", &out.grant}, std::pair{"error", &out.error}}) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  if (auto it = root.find("expires_at"); it != root.end() && !it->is_null()) {
    // The JSON library stores a non-negative integer as unsigned, so 1700000000 passes while -5,
    // 1.5 and "1700000000" reject the reply.
    if (!it->is_number_unsigned()) return std::nullopt;
    out.expires_at = it->get<std::uint64_t>();
  }
  return out;
}

// Checks run from the least usable reply to the most general: an unreadable body first, then a
// complete grant, then the site's own error text, then the bare status. A 200 holding a grant but
// no expires_at is therefore a failure, reported by its status unless the reply has an error text.
Result<std::string, PushError> grant_outcome(const HttpResponse& response, std::string_view site_origin) {
  const std::string host = account::site_host(site_origin);
  auto reply = read_grant_reply(response.body);
  if (!reply) {
    return Err{failure(host + " answered " + status_text(response.status) + " with no grant: " +
                       std::string(decode_failure))};
  }
  // A grant in a reply with an error status is not used; both the status and the two members have
  // to agree.
  if (response.is_success() && reply->grant && reply->expires_at) {
    Ordered grant;
    grant["grant"] = *reply->grant;
    grant["expires_at"] = *reply->expires_at;
    return dump_json(grant);
  }
  if (reply->error) return Err{failure(*reply->error)};
  return Err{failure(host + " answered " + status_text(response.status))};
}

asio::awaitable<Result<std::string, PushError>> push_grant(fw::AppHandle app, GrantArgs args,
                                                         std::string origin) {
  // The client lives in this coroutine's frame, so it outlasts the send awaited below.
  auto client = HttpClient::create(app.runtime(), HttpClientOptions{.user_agent = account::app_user_agent(),
                                                                    .timeout = account::site_timeout});
  if (!client) co_return Err{failure(client.error())};
  const std::string host = account::site_host(origin);
  Ordered body;
  body["device_token"] = args.device_token;
  body["platform"] = args.platform;
  body["sandbox"] = args.sandbox;
  HttpRequest request{.method = "POST", .url = origin + "/api/push/grant"};
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  // The token goes only to the site that issued it.
  if (auto session = voice::signed_in_session(app); session && session->site_origin == origin) {
    request.headers.push_back(account::bearer_header(session->token));
  }
  request.body = dump_json(body);
  // The status of a reply whose body then could not be read.
  auto status = std::make_shared<std::optional<int>>();
  request.on_head = [status](int code, std::optional<std::uint64_t>) {
    *status = code;
    return true;
  };
  // Copied for the error text, since the request is moved into send on the next line.
  const std::string url = request.url;
  auto answer = co_await client.value().send(std::move(request));
  // A failed send that had already delivered a status means the site did answer, so this case
  // comes before the "could not be reached" text.
  if (!answer && status->has_value()) {
    co_return Err{failure(host + " answered " + status_text(**status) + " with no grant: " + std::string(body_failure))};
  }
  if (!answer) co_return Err{failure(host + " could not be reached: error sending request for url (" + url + ")")};
  co_return grant_outcome(answer.value(), origin);
}

asio::awaitable<Result<std::string, PushError>> push_account_register(fw::AppHandle app, DeviceArgs args) {
  Ordered body;
  body["device_id"] = args.device_id;
  body["device_pubkey"] = args.device_pubkey;
  body["device_token"] = args.device_token;
  body["label"] = args.label;
  body["platform"] = args.platform;
  body["sandbox"] = args.sandbox;
  co_return co_await device_call(std::move(app), "POST", std::move(body));
}

asio::awaitable<Result<std::string, PushError>> push_account_unregister(fw::AppHandle app,
                                                                        std::string device_id) {
  Ordered body;
  // The device is named in the body of the DELETE request, not in its URL.
  body["device_id"] = std::move(device_id);
  co_return co_await device_call(std::move(app), "DELETE", std::move(body));
}

commands::AsyncBody push_grant_command(std::function<std::string()> site_origin) {
  // The lambda is a coroutine that reads its captured site_origin while running, so the stored
  // body has to outlive a call in progress.
  return [site_origin = std::move(site_origin)](fw::CommandRequest& call) -> asio::awaitable<void> {
    // Values are matched to the members of GrantArgs by position; platform and device token are
    // both strings, so swapping them would still compile.
    GrantArgs args{arg<std::string>(call, "platform"), arg<std::string>(call, "deviceToken"),
                   arg<bool>(call, "sandbox")};
    answer(call, co_await push_grant(call.app(), std::move(args), site_origin()));
  };
}

asio::awaitable<void> push_account_register_command(fw::CommandRequest& call) {
  // The order follows the members of DeviceArgs, not the order of the argument table; five of the
  // six are strings, so the compiler would miss most mix-ups.
  DeviceArgs args{arg<std::string>(call, "deviceId"),     arg<std::string>(call, "platform"),
                  arg<std::string>(call, "deviceToken"),  arg<bool>(call, "sandbox"),
                  arg<std::string>(call, "devicePubkey"), arg<std::string>(call, "label")};
  answer(call, co_await push_account_register(call.app(), std::move(args)));
}

asio::awaitable<void> push_account_unregister_command(fw::CommandRequest& call) {
  std::string device_id = arg<std::string>(call, "deviceId");
  answer(call, co_await push_account_unregister(call.app(), std::move(device_id)));
}

}  // namespace palv::push
