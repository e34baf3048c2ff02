#pragma once
// What the account manager's own files share: the manager's private records, the log target,
// and the process-wide signed-in flag. Included by nothing else.

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "account/account_manager.hpp"
#include "account/log_target.hpp"
#include "core/logging.hpp"

namespace palv::account {

// Backs relay_signed_in(); written by the manager's strand with every change of the state.
extern std::atomic<bool> g_relay_signed_in;

struct AccountManager::SigningInState {
  SigningIn view;
  asio::cancellation_signal* poll = nullptr;  // the poll task's; none until it is started
  std::string site_origin;                     // the site the code was issued by
};

struct AccountManager::SignedInState {
  std::string token;
  std::string site_origin;
  AccountUser user;
  std::optional<std::int64_t> checked_at_ms;
  std::optional<std::string> last_error;
};

// The published copy of the state: what status() and session() read.
struct AccountManager::View {
  std::variant<SignedOut, SigningIn, SignedInState> value;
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

// A turn at the site's endpoint list of this app: registrations take it together, a sign-out
// alone. Taken and given back on the strand; given back at the latest when destroyed.
class AccountManager::RelayTurn {
 public:
  enum Kind { together, alone };

  static asio::awaitable<RelayTurn> take(AccountManager& manager, Kind kind) {
    while (manager.sign_out_running_ || (kind == alone && manager.registrations_running_ > 0)) {
      co_await manager.relay_turn_ended_.wait();
    }
    if (kind == alone) {
      manager.sign_out_running_ = true;
    } else {
      ++manager.registrations_running_;
    }
    co_return RelayTurn(&manager, kind);
  }

  RelayTurn(RelayTurn&& other) noexcept : manager_(std::exchange(other.manager_, nullptr)), kind_(other.kind_) {}
  RelayTurn& operator=(RelayTurn&&) = delete;
  ~RelayTurn() { give_back(); }

  void give_back() {
    if (!manager_) return;
    if (kind_ == alone) {
      manager_->sign_out_running_ = false;
    } else {
      --manager_->registrations_running_;
    }
    manager_->relay_turn_ended_.notify_all();
    manager_ = nullptr;
  }

 private:
  RelayTurn(AccountManager* manager, Kind kind) : manager_(manager), kind_(kind) {}
  AccountManager* manager_;
  Kind kind_;
};

template <typename T>
asio::awaitable<T> AccountManager::on_strand(asio::awaitable<T> body) {
  // co_spawn itself: the caller awaits the body's value on its own executor.
  return asio::co_spawn(strand_, std::move(body),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace palv::account
