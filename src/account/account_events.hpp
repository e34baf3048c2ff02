#pragma once
// Telling the page of a change of the account.

#include <string_view>

#include "account/account_status.hpp"

namespace palv::fw {
class AppHandle;
}

namespace palv::account {

// Logs "account: " + log_reason with `state`, emits account-changed, and for signed out also
// account-machines-changed with an empty list. Any thread.
void emit_account_changed(const fw::AppHandle& app, const AccountStatus& status,
                          std::string_view log_reason);

}  // namespace palv::account
