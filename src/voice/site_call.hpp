#pragma once
// One call to the site on behalf of the signed-in session, as the voice and push device
// commands make it: the session's bearer token, the account's HTTP client, and the sentence
// for a call that did not come through or that the site refused. Also the task a command of
// these subsystems runs in.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "account/account_manager.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "framework/command.hpp"

namespace palv::voice {

// The signed-in session of the application's account, or none (signed out, signing in, or no
// account manager).
std::optional<account::SessionCredentials> signed_in_session(const fw::AppHandle& app);

// Sends `request` with the session's bearer token through the account's client. A 2xx reply,
// or the sentence: "Couldn't reach <host>: <cause>" for a call that did not come through, the
// account::site_error_text for a refusal.
asio::awaitable<Result<HttpResponse>> send_for_session(const fw::AppHandle& app,
                                                       account::SessionCredentials session,
                                                       HttpRequest request);

}  // namespace palv::voice
