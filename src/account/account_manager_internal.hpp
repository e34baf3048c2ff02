#pragma once
// What the account manager's own files share: the manager's private records, the log target,
// and the process-wide signed-in flag. Included by nothing else.

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "account/account_manager.hpp"
#include "account/log_target.hpp"
#include "core/logging.hpp"

namespace palv::account {

// Backs relay_signed_in(); written with every change of the state.
extern std::atomic<bool> g_relay_signed_in;

// ---- the manager's private records ----

struct AccountManager::SigningInState {
  SigningIn view;
  TaskHandle<void> poll_task;
  std::uint64_t attempt = 0;
  std::string site_origin;  // the site the code was issued by
};

struct AccountManager::SignedInState {
  std::string token;
  std::string site_origin;
  AccountUser user;
  std::optional<std::int64_t> checked_at_ms;
  std::optional<std::string> last_error;
};

struct AccountManager::State {
  std::variant<SignedOut, SigningInState, SignedInState> value;
};

struct AccountManager::SignInOutcome {
  bool approved = false;
  std::string token{};  // approved
  AccountUser user{};   // approved
  std::string text{};   // failed
};

struct AccountManager::Registry {
  std::set<std::string> registered;
  std::uint64_t generation = 0;
  std::optional<Clock::time_point> last_failure;
};

struct AccountManager::RegistrationPlan {
  std::string token;
  std::string site_origin;
  std::vector<RelayEndpoint> endpoints;
  std::uint64_t generation = 0;
};

}  // namespace palv::account
