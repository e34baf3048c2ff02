#pragma once
// Push registration with the site: a push grant for a device token (signed in or not; the
// session's token goes along only when the session belongs to the configured site), and the
// account's device list (register, unregister) for the signed-in session. Every failure is a
// PushError with `unsupported` false. Nothing is kept or logged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "framework/command.hpp"
#include "push/push_plugin.hpp"

namespace palv {
struct HttpResponse;
}
namespace palv::fw {
class AppHandle;
class CommandRequest;
}  // namespace palv::fw

namespace palv::push {

inline constexpr std::string_view push_sign_in_text = "Sign in to get notifications on this phone";

// The site's answer to a grant request; members missing or null are absent.
struct GrantReply {
  std::optional<std::string> grant;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> error;
};
// Nothing when the body is not a JSON object of that shape (negative or fractional
// expires_at included).
std::optional<GrantReply> read_grant_reply(std::string_view body);
// The grant for the page ({"grant", "expires_at"}) or the PushError, from a reply that came.
Result<std::string, PushError> grant_outcome(const HttpResponse& response, std::string_view site_origin);

struct GrantArgs {
  std::string platform, device_token;
  bool sandbox = false;
};
struct DeviceArgs {
  std::string device_id, platform, device_token;
  bool sandbox = false;
  std::string device_pubkey, label;
};

// Asks the site at `origin` (the configured one) for a grant.
asio::awaitable<Result<std::string, PushError>> push_grant(fw::AppHandle app, GrantArgs args, std::string origin);
asio::awaitable<Result<std::string, PushError>> push_account_register(fw::AppHandle app, DeviceArgs args);
asio::awaitable<Result<std::string, PushError>> push_account_unregister(fw::AppHandle app,
                                                                        std::string device_id);

// The page's commands (async). The grant goes to the site `site_origin` names at each call.
commands::AsyncBody push_grant_command(std::function<std::string()> site_origin);
asio::awaitable<void> push_account_register_command(fw::CommandRequest& request);
asio::awaitable<void> push_account_unregister_command(fw::CommandRequest& request);

}  // namespace palv::push
