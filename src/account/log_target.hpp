#pragma once
// The log target of the account's files, and of the machines' files that act for the account.

#include <string_view>

namespace palv::account {

inline constexpr std::string_view log_target = "account";

}  // namespace palv::account
