#pragma once
// The product's push plug-in "palv-push" as this desktop builds it: its set-up hook registers
// PalvPush, whose device registration always fails as unsupported (pushes are for phones) and
// which never has a launch tap. The two device commands ask it on the blocking pool.

#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "framework/app.hpp"

namespace palv::push {

inline constexpr std::string_view plugin_key = "palv-push";
inline constexpr std::string_view desktop_registration_text =
    "push notifications are for phones; this desktop shows local notifications";
inline constexpr std::string_view plugin_call_failed_prefix = "the plugin call failed: ";

// The error of the plug-in's operations: a failure with its text, or unsupported.
struct PushPluginError {
  bool unsupported = false;
  std::string text;
};

// The error value of every push command: {"message", "unsupported"}, both always present.
struct PushError {
  std::string message;
  bool unsupported = false;
};
nlohmann::ordered_json push_error_json(const PushError& error);
PushError to_push_error(const PushPluginError& error);

struct PushDevice {
  std::string platform, device_token;
  bool sandbox = false;
  std::string device_pubkey, device_id, label;
};
nlohmann::ordered_json push_device_json(const PushDevice& device);

struct LaunchTap {
  std::string host_id, session_id, kind;
};
nlohmann::ordered_json launch_tap_json(const LaunchTap& tap);

// The plug-in's state object. It holds nothing.
class PalvPush {
 public:
  Result<PushDevice, PushPluginError> register_device() const;
  Result<std::optional<LaunchTap>, PushPluginError> launch_tap() const;
};

// Registers PalvPush unless one is registered already; never fails.
Status palv_push_setup(const fw::AppHandle& app);
fw::Plugin push_plugin();

// The device commands' outcomes: the reply as compact JSON, or the PushError.
asio::awaitable<Result<std::string, PushError>> push_register_device(fw::AppHandle app);
asio::awaitable<Result<std::string, PushError>> push_take_launch_tap(fw::AppHandle app);

}  // namespace palv::push
