/*
 * Sends one GraphQL request to Linear and sorts the outcome into reply data or a coded error.
 * linear_graphql builds and sends the request; a failure to get an answer goes through
 * linear_transport_error, and any HTTP answer goes through linear_reply_error, which also returns
 * the data on success. The error codes matter to callers, which treat not_found differently from
 * the rest.
 */
#include "integrations/linear_api.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "integrations/services.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;

constexpr std::string_view rejected_key = "Linear rejected this key. Check it and paste it again.";
constexpr std::string_view default_error_text = "Linear returned an error.";

bool says_not_found(std::string_view text) { return ascii_lower(text).find("not found") != std::string::npos; }

// Looks through the whole list, while the wording shown to the user is taken from the first error.
bool has_code(const Json& errors, std::string_view code) {
  for (const auto& e : errors) {
    const std::string* c = text_at(e, "/extensions/code");
    if (c != nullptr && *c == code) return true;
  }
  return false;
}

}  // namespace

// These names are the `code` values that serialize_linear_error writes, so changing one changes
// what the receiver of the error sees.
std::string_view linear_error_code_name(LinearErrorCode code) noexcept {
  switch (code) {
    case LinearErrorCode::not_connected: return "not_connected";
    case LinearErrorCode::unauthorized: return "unauthorized";
    case LinearErrorCode::not_found: return "not_found";
    case LinearErrorCode::network: return "network";
    case LinearErrorCode::other: break;
  }
  return "other";
}

std::string serialize_linear_error(const LinearError& error) {
  // The ordered type keeps `code` ahead of `message`; the plain json type would sort keys by name.
  nlohmann::ordered_json out;
  out["code"] = linear_error_code_name(error.code);
  out["message"] = error.message;
  return dump_json(out);
}

LinearReply linear_reply_error(std::uint16_t status, std::string_view body) {
  auto parsed = parse_json(body);
  // A body that does not parse becomes null and so has neither errors nor data: an HTML page with
  // status 502 ends as "Linear answered HTTP 502 with no data."
  const Json reply = parsed ? std::move(parsed).value() : Json();
  if (status == 401) return Err{LinearError{LinearErrorCode::unauthorized, std::string(rejected_key)}};
  const Json* errors = reply.is_object() ? json_at(reply, "/errors") : nullptr;
  // Errors are judged before data and whatever the status, so a 200 reply that carries both counts
  // as a failure.
  if (errors != nullptr && errors->is_array() && !errors->empty()) {
    if (has_code(*errors, "AUTHENTICATION_ERROR")) {
      return Err{LinearError{LinearErrorCode::unauthorized, std::string(rejected_key)}};
    }
    const Json& first = errors->front();
    std::string chosen(default_error_text);
    if (const Json* presentable = json_at(first, "/extensions/userPresentableMessage")) {
      if (presentable->is_string()) chosen = presentable->get<std::string>();
    } else if (first.is_object()) {
      if (auto m = first.find("message"); m != first.end() && m->is_string()) chosen = m->get<std::string>();
    }
    // The raw message is tested as well as the chosen one, because the presentable wording may not
    // contain "not found".
    const std::string* message = first.is_object() ? text_at(first, "/message") : nullptr;
    if ((message != nullptr && says_not_found(*message)) || says_not_found(chosen)) {
      return Err{LinearError{LinearErrorCode::not_found, chosen}};
    }
    if (has_code(*errors, "RATELIMITED")) {
      return Err{LinearError{LinearErrorCode::other,
                             "Linear is limiting requests from this key. Try again in a minute."}};
    }
    return Err{LinearError{LinearErrorCode::other, "Linear: " + chosen}};
  }
  if (reply.is_object() && status >= 200 && status <= 299) {
    // Null data falls through to the "no data" error, so a success is never null.
    if (auto data = reply.find("data"); data != reply.end() && !data->is_null()) return *data;
  }
  return Err{LinearError{LinearErrorCode::other, "Linear answered HTTP " + std::to_string(status) + " with no data."}};
}

LinearError linear_transport_error(const HttpError& error) {
  return {LinearErrorCode::network, "Couldn't reach Linear: " + transport_cause(error) + "."};
}

// The strings are taken by value because an awaitable starts only when awaited: list_issues
// creates two of these first and awaits them later. `runtime` is a reference and must outlive the
// call.
asio::awaitable<LinearReply> linear_graphql(Runtime& runtime, std::string key, std::string query, Json variables) {
  auto client = service_client(Service::linear, runtime);
  if (!client) co_return Err{LinearError{LinearErrorCode::network, "Couldn't reach Linear: " + client.error() + "."}};
  HttpRequest request;
  request.method = "POST";
  request.url = service_origin(Service::linear) + "/graphql";
  request.headers.push_back(HttpHeader{"Authorization", std::move(key), true});
  request.headers.push_back(HttpHeader{"Content-Type", "application/json", false});
  // Dumping the query as a JSON string escapes its quotes and line breaks; the issue filters
  // contain quoted words such as "completed".
  request.body = "{\"query\":" + dump_json(Json(query)) + ",\"variables\":" + dump_json(variables) + "}";
  auto sent = co_await client.value().send(std::move(request));
  if (!sent) co_return Err{linear_transport_error(sent.error())};
  const int status = sent.value().status;
  co_return linear_reply_error(static_cast<std::uint16_t>(status), sent.value().body);
}

}  // namespace palv::integrations
