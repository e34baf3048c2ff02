#pragma once
// The account state as the page sees it (AccountStatus, never holding the token), the
// signed-in session as the site calls take it, and the process-wide signed-in flag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "account/account_file.hpp"

namespace palv::account {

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
// Written only by the AccountManager.
bool relay_signed_in() noexcept;

}  // namespace palv::account
