#pragma once
// AccountManager: the one holder of the user's account with the site: signed out, signing in
// with a device code, or signed in with a session token. An actor: its state lives on one
// strand of the runtime's workers and only its own coroutines touch it; every awaitable
// operation below runs there, whichever executor awaits it. Every change of the state is one
// replacement on that strand that also stops a sign-in's poll, starts a new generation of the
// relay endpoint registry, sets the process-wide signed-in flag and, for signed out, runs the
// signed-out hook.
//
// The state the page sees is published after each change for the readers on other threads
// (status(), session()); the one change made off the strand is the page's cancel of a sign-in
// (a synchronous command), which swaps the published signing-in state for its cancelled one
// and leaves the rest of the change to the strand, which takes it over before its next look.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "account/account_file.hpp"
#include "account/account_options.hpp"
#include "account/account_status.hpp"
#include "account/relay_endpoint.hpp"
#include "account/wakeup.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"

namespace palv::fw {
class AppHandle;
}

namespace palv::account {

class AccountManager : public std::enable_shared_from_this<AccountManager> {
 public:
  // Loads account.json (signed in from a stored session of the configured site, else signed
  // out) and builds the site client. Emits nothing, calls nobody. Fails only when the HTTP
  // client cannot be built or no runtime is given.
  static Result<std::shared_ptr<AccountManager>> create(AccountManagerOptions options);
  ~AccountManager();
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  // Any thread: the state as last published.
  AccountStatus status() const;
  // Any thread: the signed-in session as last published, or none.
  std::optional<SessionCredentials> session() const;
  // The client for the calls to the site (also used by the machine calls).
  const HttpClient& site_client() const { return client_; }
  // Refreshes of the account's machine list run one after another under it. One per
  // application: a refresh left parked by an ended application holds up no other's.
  AsyncMutex& machines_refresh_lock() { return machines_refresh_lock_; }
  std::string configured_site_origin() const { return options_.site_origin(); }
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  // The clock of the account's waits and times.
  Clock& clock() const { return *options_.clock; }
  // The time limit of the short site calls (session end, relay endpoints, machine removal).
  std::chrono::milliseconds short_timeout() const { return options_.short_timeout; }

  // Replaces the state with signed out (stopping a sign-in in progress) and returns it. The
  // caller emits account-changed.
  asio::awaitable<AccountStatus> set_signed_out(SignedOut next);

  // Device-code sign-in. Signed in: the status, nothing sent. Otherwise asks the site for a
  // code, enters signing in, starts the poll and returns the status; the error is the text
  // for the page, and then nothing has changed.
  asio::awaitable<Result<AccountStatus>> begin_sign_in(fw::AppHandle app);
  // Any thread, without waiting: ends a sign-in in progress with "Sign-in cancelled." and
  // tells the page; otherwise the current status, unchanged and unannounced.
  AccountStatus cancel_sign_in(const fw::AppHandle& app);
  // The same, or none (and nothing done) when no sign-in was in progress.
  std::optional<AccountStatus> try_cancel_sign_in(const fw::AppHandle& app);
  // Re-validates the stored session with the site (one check at a time; a caller that comes
  // during a check gets its outcome). Never fails.
  asio::awaitable<AccountStatus> check_session(fw::AppHandle app);
  // Withdraws this app's relay endpoints and ends the session at the site it belongs to,
  // deletes account.json and enters `next`. Never fails; does not emit. Empty ops entries
  // take the defaults.
  asio::awaitable<AccountStatus> sign_out(SignedOut next, SignOutOps ops = {});

  // This app's endpoint, or none without a relay key. Any thread.
  std::vector<RelayEndpoint> app_relay_endpoints() const;
  // Sends the endpoints the site has not accepted in this session (nothing while not signed
  // in); outcomes are logged. Never fails.
  asio::awaitable<void> register_relay_endpoints(std::vector<RelayEndpoint> endpoints);
  // The app's endpoints and `extra`, unless a registration failed less than 60 s ago.
  asio::awaitable<void> ensure_relay_endpoints(RelayEndpoint extra);
  // The app, the known relay hosts and this machine's gateway.
  asio::awaitable<void> register_all_relay_endpoints(fw::AppHandle app);
  // Registers this machine's gateway alone, in a background task. Any thread.
  void spawn_local_gateway_endpoint_task(const fw::AppHandle& app);

  // The account's part of a change of the configured site: a sign-in in progress is ended
  // and a session signed out, both with `reason`, and the page is told.
  asio::awaitable<void> leave_site(fw::AppHandle app, std::string reason);

  // Started once by the setup hook: checks the stored session and, still signed in, starts
  // the signed-in work. Never fails.
  asio::awaitable<void> startup_task(fw::AppHandle app);

  // The application's end, while its runtime still runs: no new sign-in poll starts, the poll
  // and the background tasks running now are cancelled, and every background task (also one
  // started meanwhile, which runs to its end) and every site call in flight is waited for.
  // Each of them holds the application; one left parked on the stopped runtime would keep
  // the whole application alive.
  asio::awaitable<void> shut_down();

 private:
  struct SigningInState;
  struct SignedInState;
  struct View;
  struct Registry;
  struct RegistrationPlan;
  struct SignInOutcome;
  using State = std::variant<SignedOut, SigningInState, SignedInState>;
  using ViewPtr = std::shared_ptr<const View>;
  class RelayTurn;

  AccountManager(AccountManagerOptions options, HttpClient client);

  // Runs `body` on the strand; the caller resumes on its own executor. The caller's
  // cancellation does not reach the body (it would be emitted off the strand).
  template <typename T>
  asio::awaitable<T> on_strand(asio::awaitable<T> body);

  // ---- on the strand ----
  // The state, once a cancel published by the page has been taken over.
  State& state();
  // Takes over a cancel that the page published: the poll stops, the registry starts over,
  // the state becomes the published one.
  void take_page_cancel();
  // Replaces the state with the bookkeeping of every change and publishes it; false, with
  // nothing changed, when a page's cancel was published since the strand last looked.
  bool try_replace_state(State next, State* previous = nullptr);
  // try_replace_state after taking a page's cancel over, for a change that holds whatever
  // the cancel did.
  AccountStatus replace_state(State next, State* previous = nullptr);
  // Publishes an in-place change of the signed-in state (the session check's).
  void publish_in_place();
  AccountStatus status_of(const View& view) const;
  void after_change(const AccountStatus& status);
  void stop_poll();

  asio::awaitable<Result<AccountStatus>> begin_sign_in_on_strand(fw::AppHandle app);
  asio::awaitable<void> poll_device_token(fw::AppHandle app, std::string device_code,
                                          std::uint64_t interval_secs, std::int64_t expires_at_ms,
                                          std::string origin);
  // Whether this poll was stopped by a change of the state (its task's cancellation).
  asio::awaitable<bool> poll_stopped();
  void finish_sign_in(const fw::AppHandle& app, const std::string& origin, SignInOutcome outcome);
  void after_sign_in(const fw::AppHandle& app);
  void spawn_revoke(std::string origin, std::string token);
  // Ends a sign-in in progress with `next` and tells the page; none when there was none.
  std::optional<AccountStatus> end_sign_in(const fw::AppHandle& app, SignedOut next,
                                           std::string_view log_reason);
  asio::awaitable<AccountStatus> check_session_on_strand(fw::AppHandle app);
  asio::awaitable<AccountStatus> sign_out_on_strand(SignedOut next, SignOutOps ops);
  asio::awaitable<void> leave_site_on_strand(fw::AppHandle app, std::string reason);
  asio::awaitable<void> register_on_strand(std::vector<RelayEndpoint> endpoints);
  std::optional<RegistrationPlan> unregistered_endpoints(std::vector<RelayEndpoint> endpoints);
  asio::awaitable<void> shut_down_on_strand();

  // Starts `body` on the strand as a background task, kept until shut_down() has waited for
  // it; a failure is logged. Returns the signal that cancels it (valid while it runs).
  asio::cancellation_signal* spawn_background(asio::awaitable<void> body);

  const AccountManagerOptions options_;
  const HttpClient client_;
  const AccountFileStore file_;
  AsyncMutex machines_refresh_lock_;
  asio::strand<asio::any_io_executor> strand_;

  // Written by the strand (and, for a cancel, by the page's thread), read by any thread.
  std::atomic<ViewPtr> published_;

  // The strand's own; nothing else touches them.
  std::unique_ptr<State> state_;
  ViewPtr published_by_strand_;  // what the strand last published or took over
  std::unique_ptr<Registry> registry_;
  // The session check in progress, whose end wakes the callers that came meanwhile.
  bool checking_ = false;
  Wakeup check_ended_;
  // Registrations share the site's endpoint list; a sign-out has it alone, so that its
  // removal can neither overtake a registration nor be overtaken by one.
  std::size_t registrations_running_ = 0;
  bool sign_out_running_ = false;
  Wakeup relay_turn_ended_;
  // The background tasks (and stopped sign-in polls) that may still run.
  std::list<asio::cancellation_signal> tasks_;
  Wakeup task_ended_;
  bool shutting_down_ = false;
};

// Makes `manager` the application's AccountManager and ends its work at the application's end
// (AccountManager::shut_down).
AccountManager& manage_account_manager(const fw::AppHandle& app, std::shared_ptr<AccountManager> manager);

}  // namespace palv::account
