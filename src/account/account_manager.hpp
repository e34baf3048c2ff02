#pragma once
// AccountManager: the one holder of the user's account with the site: signed out, signing in
// with a device code, or signed in with a session token. Every change of the state goes
// through one locked replacement that also stops a sign-in in progress, starts a new
// generation of the relay endpoint registry, sets the process-wide signed-in flag and, for
// signed out, runs the signed-out hook. The page sees the state as AccountStatus, which never
// holds the token.
//
// Threads: any. The state, the relay registry and the attempt counter are blocking mutexes
// held only for short work (and, for the session check, sign-in and sign-out, one small file
// operation); the session check lock and the relay lock are asynchronous and are held across
// site calls. Lock order: check lock, then state, then registry; state, then the backend
// configuration.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/account_file.hpp"
#include "core/async_mutex.hpp"
#include "core/async_rwlock.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "machines/endpoint_id.hpp"

namespace palv {
class Runtime;
class SecretProtector;
}  // namespace palv
namespace palv::fw {
class AppHandle;
class CommandRequest;
}  // namespace palv::fw
namespace palv::machines {
class RelayKeyStore;
}

namespace palv::account {

// ---- the state as the page sees it ----

struct SignedOut {
  std::optional<std::string> reason;
};
struct SigningIn {
  std::string user_code;  // as shown: "XXXX-XXXX"
  std::string verification_url;
  std::int64_t expires_at_ms = 0;
};
struct SignedIn {
  AccountUser user;
  std::string site_origin;  // the configured site origin when the status was built
  std::optional<std::int64_t> checked_at_ms;
  std::optional<std::string> last_error;
};

using AccountStatus = std::variant<SignedOut, SigningIn, SignedIn>;

// Compact-ready JSON tagged by "state", every key present, absent values as null.
nlohmann::ordered_json account_status_json(const AccountStatus& status);
// "signed_out", "signing_in" or "signed_in".
std::string_view account_state_name(const AccountStatus& status) noexcept;

// Copies of the signed-in session, for the calls to the site made on its behalf.
struct SessionCredentials {
  std::string token;
  std::string site_origin;  // the site the session belongs to
  std::string user_id;
};

// True exactly while some account is signed in; read by the relay dialers without a lock.
bool relay_signed_in() noexcept;

// ---- relay endpoints ----

struct RelayEndpoint {
  std::string id;    // endpoint id text (64 lowercase hex digits)
  std::string kind;  // "app" or "gateway"
  std::optional<std::string> label;

  friend bool operator==(const RelayEndpoint&, const RelayEndpoint&) = default;
};
// {"id", "kind", "label"} in order; label left out when absent.
nlohmann::ordered_json relay_endpoint_json(const RelayEndpoint& endpoint);
// "Palvenor app (<platform>)".
std::string app_relay_label();
// The "gateway" endpoint of "p2p:" + an accepted endpoint id text (not trimmed), else none.
std::optional<RelayEndpoint> gateway_endpoint_for_host(std::string_view host_id);
RelayEndpoint gateway_endpoint_for_id(const machines::EndpointId& id);

// ---- what the manager needs from other subsystems ----

// Empty entries: no machine refresh, no paired hosts; the redial and this machine's gateway
// through the application's GatewayManager.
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
  // The application's runtime, whose blocking pool runs the site calls (required). A request
  // still running at shutdown is joined with that pool before the runtime's io_context goes.
  Runtime* runtime = nullptr;
  // Test seam: runs after a sign-in has written account.json and before it enters the
  // signed-in state.
  std::function<void()> after_account_saved{};
  // Test seam: runs in leave_site after it has seen that the account is not signed out and
  // before it changes anything.
  std::function<void()> before_leaving_site{};
};

// The two operations sign-out reaches the relay identity and the account file through.
struct SignOutOps {
  std::function<std::vector<std::string>()> app_endpoint_ids;
  // Runs with the account state locked, together with the state change.
  std::function<void()> delete_account_file;
};

class AccountManager : public std::enable_shared_from_this<AccountManager> {
 public:
  // Loads account.json (signed in from a stored session of the configured site, else signed
  // out) and builds the site client. Emits nothing, calls nobody. Fails only when the HTTP
  // client cannot be built or no runtime is given.
  static Result<std::shared_ptr<AccountManager>> create(AccountManagerOptions options);
  ~AccountManager();
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  // The current status.
  AccountStatus status() const;
  // The signed-in session, or none.
  std::optional<SessionCredentials> session() const;
  // The client for the calls to the site (also used by the machine calls).
  const HttpClient& site_client() const { return client_; }
  std::string configured_site_origin() const { return options_.site_origin(); }
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  // The clock of the account's waits and times.
  Clock& clock() const { return *options_.clock; }
  // The time limit of the short site calls (session end, relay endpoints, machine removal).
  std::chrono::milliseconds short_timeout() const { return options_.short_timeout; }
  // The registry generation (raised by every state change), for tests and diagnostics.
  std::uint64_t relay_generation() const;

  // Replaces the state with signed out (stopping a sign-in in progress) and returns it. The
  // caller emits account-changed.
  AccountStatus set_signed_out(SignedOut next);

  // Device-code sign-in. Signed in: the status, nothing sent. Otherwise asks the site for a
  // code, enters signing in, starts the poll and returns the status; the error is the text
  // for the page, and then nothing has changed.
  asio::awaitable<Result<AccountStatus>> begin_sign_in(fw::AppHandle app);
  // Ends a sign-in in progress with "Sign-in cancelled." and tells the page; otherwise the
  // current status, unchanged and unannounced.
  AccountStatus cancel_sign_in(const fw::AppHandle& app);
  // The same in one locked step, or none (and nothing done) when no sign-in was in progress.
  std::optional<AccountStatus> try_cancel_sign_in(const fw::AppHandle& app);
  // Re-validates the stored session with the site (one check at a time; a caller that comes
  // during a check gets its outcome). Never fails.
  asio::awaitable<AccountStatus> check_session(fw::AppHandle app);
  // Withdraws this app's relay endpoints and ends the session at the site it belongs to,
  // deletes account.json and enters `next`. Never fails; does not emit. Empty ops entries
  // take the defaults.
  asio::awaitable<AccountStatus> sign_out(SignedOut next, SignOutOps ops = {});

  // This app's endpoint, or none without a relay key.
  std::vector<RelayEndpoint> app_relay_endpoints();
  // Sends the endpoints the site has not accepted in this session (nothing while not signed
  // in); outcomes are logged. Never fails.
  asio::awaitable<void> register_relay_endpoints(std::vector<RelayEndpoint> endpoints);
  // The app's endpoints and `extra`, unless a registration failed less than 60 s ago.
  asio::awaitable<void> ensure_relay_endpoints(RelayEndpoint extra);
  // The app, the known relay hosts and this machine's gateway.
  asio::awaitable<void> register_all_relay_endpoints(fw::AppHandle app);
  // Registers this machine's gateway alone, in a detached task.
  void spawn_local_gateway_endpoint_task(const fw::AppHandle& app);

  // The account's part of a change of the configured site: a sign-in in progress is ended
  // and a session signed out, both with `reason`, and the page is told.
  asio::awaitable<void> leave_site(fw::AppHandle app, std::string reason);

  // Started once by the setup hook: checks the stored session and, still signed in, starts
  // the signed-in work. Never fails.
  asio::awaitable<void> startup_task(fw::AppHandle app);

  // The application's end, while its runtime still runs: no new sign-in poll starts, the poll
  // and the background tasks running now are aborted, and every background task (also one
  // started meanwhile, which runs to its end) and every site call in flight is waited for.
  // Each of them holds the application; one left parked on the stopped runtime would keep
  // the whole application alive.
  asio::awaitable<void> shut_down();

 private:
  struct SigningInState;
  struct SignedInState;
  struct State;
  struct SignInOutcome;
  struct Registry;
  struct RegistrationPlan;

  AccountManager(AccountManagerOptions options, HttpClient client);

  AccountStatus status_locked() const;
  bool is_current_attempt_locked(std::uint64_t attempt, std::string_view origin) const;
  bool is_current_attempt(std::uint64_t attempt, std::string_view origin) const;
  // Under state_mutex_: replaces the state with the bookkeeping of every change; the old
  // state is handed back so that the caller can see what it dropped.
  AccountStatus replace_state_locked(State next, State* previous);
  // Ends a sign-in in progress with `next` and tells the page; none when there was none.
  std::optional<AccountStatus> end_sign_in(const fw::AppHandle& app, SignedOut next,
                                           std::string_view log_reason);
  void after_change(const AccountStatus& status);

  asio::awaitable<void> poll_device_token(fw::AppHandle app, std::string device_code,
                                          std::uint64_t attempt, std::uint64_t interval_secs,
                                          std::int64_t expires_at_ms, std::string origin);
  void finish_sign_in(const fw::AppHandle& app, std::uint64_t attempt, const std::string& origin,
                      SignInOutcome outcome);
  void after_sign_in(const fw::AppHandle& app);
  void spawn_revoke(const fw::AppHandle& app, std::string origin, std::string token);
  // Runs `make_task()` as a background task, kept until shut_down() has joined it; a failure
  // is logged.
  void spawn_background(const fw::AppHandle& app, std::function<asio::awaitable<void>()> make_task);
  // Keeps `task` for shut_down(), dropping the handles of tasks that have ended.
  void keep_task(TaskHandle<void> task);
  std::optional<RegistrationPlan> unregistered_endpoints(std::vector<RelayEndpoint> endpoints);

  AccountManagerOptions options_;
  HttpClient client_;
  AccountFileStore file_;

  mutable std::mutex state_mutex_;
  std::unique_ptr<State> state_;
  std::mutex attempts_mutex_;
  std::uint64_t sign_in_attempts_ = 0;
  // Serialises the end of sign-ins: a sign-in that writes account.json and then finds itself
  // overtaken removes that file again, which must not hit another sign-in's file.
  std::mutex finish_mutex_;
  AsyncMutex check_lock_;
  mutable std::mutex registry_mutex_;
  std::unique_ptr<Registry> registry_;
  AsyncRwLock relay_lock_;
  // The background tasks (and replaced sign-in polls) that may still run. Lock order: state,
  // then tasks.
  std::mutex tasks_mutex_;
  std::vector<TaskHandle<void>> tasks_;
  bool shutting_down_ = false;  // under state_mutex_
};

// ---- the operations by their shared names ----

// Builds the manager at start-up (the backend configuration is read here first).
Result<std::shared_ptr<AccountManager>> account_manager_new(AccountManagerOptions options);
AccountStatus account_status(const AccountManager& manager);
AccountStatus account_set_state(AccountManager& manager, SignedOut next);
AccountStatus cancel_sign_in(const fw::AppHandle& app, AccountManager& manager);
// Logs "account: " + log_reason with `state`, emits account-changed, and for signed out also
// account-machines-changed with an empty list.
void emit_account_changed(const fw::AppHandle& app, const AccountStatus& status,
                          std::string_view log_reason);
asio::awaitable<AccountStatus> sign_out(AccountManager& manager, SignedOut end_state);
asio::awaitable<void> leave_site(fw::AppHandle app, AccountManager& manager,
                                 std::string reason);
// Takes the AccountManager from the application's state.
asio::awaitable<void> account_startup_task(fw::AppHandle app);
// Makes `manager` the application's AccountManager and ends its work at the application's end
// (AccountManager::shut_down).
AccountManager& manage_account_manager(const fw::AppHandle& app, std::shared_ptr<AccountManager> manager);
asio::awaitable<void> account_shutdown(AccountManager& manager);

// ---- the page's commands (the manager is the application's AccountManager state) ----

void account_status_command(fw::CommandRequest& request);       // sync
void account_sign_in_begin_command(fw::CommandRequest& request);  // async
void account_sign_in_cancel_command(fw::CommandRequest& request);  // sync
void account_refresh_command(fw::CommandRequest& request);      // async
void account_sign_out_command(fw::CommandRequest& request);     // async

}  // namespace palv::account
