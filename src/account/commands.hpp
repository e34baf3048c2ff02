#pragma once
// The page's account commands (account_status, account_sign_in_begin, account_sign_in_cancel,
// account_refresh, account_sign_out); each finds the application's AccountManager state.

#include "commands/command_table.hpp"

namespace palv::account {

commands::CommandTable account_commands();

}  // namespace palv::account
