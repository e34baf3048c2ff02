#pragma once
// Voice input through the site, for the signed-in account: the usage request and the upload
// of one finished recording (the call's raw body, sent as it is). Each call sends one request
// with the session's bearer token to the site that issued the session and answers with the
// site's JSON reply or one sentence. Nothing is kept or logged.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "account/account_manager.hpp"
#include "core/result.hpp"

namespace palv::fw {
class AppHandle;
class CommandRequest;
}  // namespace palv::fw

namespace palv::voice {

inline constexpr std::string_view sign_in_text = "Sign in to use voice input";
// The whole upload (connecting, sending, waiting and reading) may take this long.
inline constexpr std::chrono::seconds upload_timeout{180};

// The signed-in session, or the sign-in sentence.
Result<account::SessionCredentials> require_voice_session(const fw::AppHandle& app);

// The site's reply as JSON text, or the sentence for the page.
asio::awaitable<Result<std::string>> voice_usage(fw::AppHandle app);
asio::awaitable<Result<std::string>> voice_transcribe(fw::AppHandle app, std::string recording);

// The page's commands (async).
asio::awaitable<void> voice_usage_command(fw::CommandRequest& request);
asio::awaitable<void> voice_transcribe_command(fw::CommandRequest& request);

}  // namespace palv::voice
