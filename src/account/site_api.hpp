#pragma once
// The thin layer over the site's account API: URLs, bearer authorisation, failure texts, the
// session fetch and the call that ends a session. Keeps no state; re-entrant.

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/account_file.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"

namespace palv::account {

// Whole-request timeout of the account's HTTP client.
inline constexpr std::chrono::seconds site_timeout{15};
// Timeout of the session-end call and of the relay endpoint calls.
inline constexpr std::chrono::seconds short_site_timeout{5};
// Largest answer body the account's client reads.
inline constexpr std::size_t max_site_body_bytes = 4 * 1024 * 1024;

// "Palvenor/<version> (<platform>)".
std::string app_user_agent();

// The host of a URL or origin: after the first "://" (the whole text without one) up to the
// next "/"; a port stays part of it.
std::string site_host(std::string_view url);

// origin + "/api/auth/" + path, the origin exactly as given.
std::string auth_url(std::string_view origin, std::string_view path);

// "Authorization: Bearer <token>", marked sensitive.
HttpHeader bearer_header(std::string_view token);

// "Couldn't reach <host>: <cause>".
std::string describe_failure(std::string_view origin, std::string_view cause);
// describe_failure with "timed out", "connection failed" or the client's description.
std::string describe_http_error(std::string_view origin, const HttpError& error);
// "<host> answered <code> <reason phrase>".
std::string answered_text(std::string_view origin, int status);
// The text of an unsuccessful site reply: for 401 "<host> did not accept this device's
// session; sign in again"; else the body's `error`, else its `message` (each a text or null),
// when not blank; else "<host> answered <status> <reason>".
std::string site_error_text(const HttpResponse& reply, std::string_view site_origin);

// The `error` string of an error body ({"error": ...}); none when the body is not one.
std::optional<std::string> read_error_code(std::string_view body);

struct FetchedSession {
  AccountUser user{};
  std::optional<std::string> new_token{};  // from "set-auth-token", only when usable
};
struct NoSession {};
// The session, "no session" (the site answered null), or a failure text.
using FetchResult = std::variant<FetchedSession, NoSession, std::string>;

// The body of a 2xx get-session answer: the user, none for the literal null, or the decode
// error's text.
Result<std::optional<AccountUser>> parse_session_reply(std::string_view body);

// GET <origin>/api/auth/get-session with the token. Changes no state, logs nothing.
asio::awaitable<FetchResult> fetch_session(const HttpClient& client, std::string origin,
                                           std::string token);

// POST <origin>/api/auth/sign-out with the token (5 s). Outcomes are only logged.
asio::awaitable<void> sign_out_request(const HttpClient& client, std::string origin,
                                       std::string token);

}  // namespace palv::account
