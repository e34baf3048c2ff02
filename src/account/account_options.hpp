#pragma once
// What the AccountManager is built with: its files, the site origin, the clock, the secrets,
// the hooks into other subsystems and the test seams.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "machines/endpoint_id.hpp"

namespace palv {
class Runtime;
class SecretProtector;
}  // namespace palv
namespace palv::fw {
class AppHandle;
}
namespace palv::machines {
class RelayKeyStore;
}

namespace palv::account {

// What the manager needs from other subsystems. Empty entries: no machine refresh, no paired
// hosts; the redial and this machine's gateway through the application's GatewayManager.
struct AccountHooks {
  // Starts the refresh of the account's machine list and the automatic account links as a
  // detached task; must not wait.
  std::function<void(const fw::AppHandle&)> spawn_machines_refresh;
  // Makes every relay-connected gateway dial now.
  std::function<asio::awaitable<void>(const fw::AppHandle&)> redial_relay_gateways;
  // The endpoint id that this machine's gateway reports, or none.
  std::function<asio::awaitable<std::optional<machines::EndpointId>>(const fw::AppHandle&)>
      local_gateway_endpoint_id;
  // The host ids of the saved pairings, in ascending order.
  std::function<std::vector<std::string>()> paired_host_ids;
};

struct AccountManagerOptions {
  // The data directory of account.json, relay.key and account_machines.json.
  std::filesystem::path data_dir{};
  // The configured site origin, read afresh at each use (the backend configuration).
  std::function<std::string()> site_origin{};
  // Waits and wall-clock times; nullptr: the real clock.
  Clock* clock = nullptr;
  // Protection of the token and the relay key; nullptr: the user's default protector.
  std::shared_ptr<const SecretProtector> protector{};
  // This app's relay key; nullptr: the process's store when data_dir is the process's data
  // directory, else relay.key of data_dir with the protector.
  std::shared_ptr<machines::RelayKeyStore> relay_keys{};
  // Run after every change to signed out; empty: the machine cache of data_dir is cleared.
  std::function<void()> on_signed_out{};
  AccountHooks hooks{};
  // The HTTP client's settings beside the user agent and the 15 s timeout (a test CA file).
  HttpClientOptions http{};
  // Timeout of the session-end and relay endpoint calls.
  std::chrono::milliseconds short_timeout = std::chrono::seconds(5);
  // The application's runtime: the manager runs on a strand of its workers, and its site
  // calls on its blocking pool (required). A request still running at shutdown is joined with
  // that pool before the runtime's io_context goes.
  Runtime* runtime = nullptr;
  // Test seam: runs on the manager's strand after a sign-in has written account.json and
  // before it enters the signed-in state.
  std::function<void()> after_account_saved{};
  // Test seam: runs in leave_site, off the manager's strand, after it has seen that the
  // account is not signed out and before it changes anything.
  std::function<void()> before_leaving_site{};
};

// The two operations sign-out reaches the relay identity and the account file through. Both
// run on the manager's strand.
struct SignOutOps {
  std::function<std::vector<std::string>()> app_endpoint_ids;
  // Runs in the same step as the state change.
  std::function<void()> delete_account_file;
};

}  // namespace palv::account
