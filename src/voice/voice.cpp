/*
 * Runs each voice command down one path: build a request holding only the site path, require a
 * session, send it with that session, and check that the reply is JSON. The outcome travels back
 * as a Result, and only the command wrappers at the end touch the page's call, resolving or
 * rejecting it once.
 */
#include "voice/voice.hpp"

#include "account/site_api.hpp"
#include "core/json.hpp"
#include "framework/command.hpp"
#include "voice/site_call.hpp"

namespace palv::voice {
namespace {

// The site's 2xx reply as JSON text for the page, or the sentence for a body that is not JSON.
Result<std::string> json_reply(const HttpResponse& response, std::string_view site_origin) {
  auto parsed = parse_json(response.body);
  if (!parsed) {
    return err(account::describe_failure(site_origin,
                                         "error decoding response body: " + parsed.error().text()));
  }
  // Dumping the parsed value means the page is handed text that is known to be JSON, since
  // resolve_json_text receives it as it stands.
  return dump_json(parsed.value());
}

asio::awaitable<Result<std::string>> call_site(fw::AppHandle app, HttpRequest request) {
  auto session = require_voice_session(app);
  if (!session) co_return err(session.error());
  // Copied out because the session is moved into the send below, while the origin is still needed
  // afterwards for json_reply.
  const std::string origin = session->site_origin;
  // Callers pass a bare path, so "/api/voice/usage" is appended to the origin of the very site
  // that issued the session.
  request.url = origin + request.url;
  auto answer = co_await send_for_session(app, std::move(session).value(), std::move(request));
  if (!answer) co_return err(answer.error());
  co_return json_reply(answer.value(), origin);
}

void answer(fw::CommandRequest& request, const Result<std::string>& outcome) {
  if (outcome) {
    request.resolve_json_text(outcome.value());
  } else {
    request.reject(nlohmann::json(outcome.error()));
  }
}

}  // namespace

Result<account::SessionCredentials> require_voice_session(const fw::AppHandle& app) {
  auto session = signed_in_session(app);
  if (!session) return err(std::string(sign_in_text));
  return std::move(*session);
}

asio::awaitable<Result<std::string>> voice_usage(fw::AppHandle app) {
  HttpRequest request{.method = "GET", .url = "/api/voice/usage"};
  co_return co_await call_site(std::move(app), std::move(request));
}

asio::awaitable<Result<std::string>> voice_transcribe(fw::AppHandle app, std::string recording) {
  HttpRequest request{.method = "POST", .url = "/api/voice/transcribe"};
  request.headers.push_back({.name = "Content-Type", .value = "audio/wav"});
  request.body = std::move(recording);
  request.timeout = std::chrono::milliseconds(upload_timeout);
  co_return co_await call_site(std::move(app), std::move(request));
}

asio::awaitable<void> voice_usage_command(fw::CommandRequest& call) {
  answer(call, co_await voice_usage(call.app()));
}

asio::awaitable<void> voice_transcribe_command(fw::CommandRequest& call) {
  // The dispatcher has refused a call without a raw body already.
  const auto bytes = call.bytes();
  // Builds a string of its own from the call's bytes, embedded zeros included, which can then be
  // moved into the request body.
  std::string recording(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  answer(call, co_await voice_transcribe(call.app(), std::move(recording)));
}

}  // namespace palv::voice
