#include "push/push_plugin.hpp"

#include <exception>
#include <stdexcept>

#include "core/json.hpp"
#include "core/runtime.hpp"

namespace palv::push {
namespace {

using Ordered = nlohmann::ordered_json;

// Runs `step` on the blocking pool; an exception out of it (no PalvPush, or anything else) is
// the failure "the plugin call failed: " with its description.
template <typename T, typename F>
asio::awaitable<Result<T, PushPluginError>> on_blocking_pool(fw::AppHandle app, F step) {
  std::string failure;
  std::optional<Result<T, PushPluginError>> outcome;
  try {
    auto pool = app.blocking_executor();
    auto job = [app = std::move(app), step]() mutable {
      auto result = step(app.state<PalvPush>());
      app = fw::AppHandle(nullptr);  // released before the step hands back its outcome
      return result;
    };
    outcome.emplace(co_await run_blocking(pool, std::move(job)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!outcome) co_return Err{PushPluginError{false, std::string(plugin_call_failed_prefix) + failure}};
  co_return std::move(*outcome);
}

}  // namespace

Ordered push_error_json(const PushError& error) {
  Ordered out;
  out["message"] = error.message;
  out["unsupported"] = error.unsupported;
  return out;
}

PushError to_push_error(const PushPluginError& error) { return {error.text, error.unsupported}; }

Ordered push_device_json(const PushDevice& d) {
  Ordered out;
  out["platform"] = d.platform;
  out["device_token"] = d.device_token;
  out["sandbox"] = d.sandbox;
  out["device_pubkey"] = d.device_pubkey;
  out["device_id"] = d.device_id;
  out["label"] = d.label;
  return out;
}

Ordered launch_tap_json(const LaunchTap& tap) {
  Ordered out;
  out["host_id"] = tap.host_id;
  out["session_id"] = tap.session_id;
  out["kind"] = tap.kind;
  return out;
}

Result<PushDevice, PushPluginError> PalvPush::register_device() const {
  return Err{PushPluginError{true, std::string(desktop_registration_text)}};
}

Result<std::optional<LaunchTap>, PushPluginError> PalvPush::launch_tap() const {
  return std::optional<LaunchTap>{};
}

Status palv_push_setup(const fw::AppHandle& app) {
  if (app.try_state<PalvPush>() == nullptr) app.manage(std::make_shared<PalvPush>());
  return {};
}

fw::Plugin push_plugin() {
  return fw::Plugin{.key = std::string(plugin_key), .commands = {}, .setup = &palv_push_setup};
}

asio::awaitable<Result<std::string, PushError>> push_register_device(fw::AppHandle app) {
  auto outcome = co_await on_blocking_pool<PushDevice>(
      std::move(app), [](const PalvPush& push) { return push.register_device(); });
  if (!outcome) co_return Err{to_push_error(outcome.error())};
  co_return dump_json(push_device_json(outcome.value()));
}

asio::awaitable<Result<std::string, PushError>> push_take_launch_tap(fw::AppHandle app) {
  auto outcome = co_await on_blocking_pool<std::optional<LaunchTap>>(
      std::move(app), [](const PalvPush& push) { return push.launch_tap(); });
  if (!outcome) co_return Err{to_push_error(outcome.error())};
  if (!outcome.value()) co_return std::string("null");
  co_return dump_json(launch_tap_json(*outcome.value()));
}

}  // namespace palv::push
