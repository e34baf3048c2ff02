#pragma once
// The machine calls to the site that several commands share: the approval of a new machine's
// code, and the one-line text of a refused site call. No state; any task.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "account/account_manager.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"

namespace palv::machines {

// Its ASCII letters and digits, upper-cased; eight of them as "XXXX-XXXX", else as they are.
std::string format_approval_code(std::string_view code);

// POST <origin>/api/machines/approve {"user_code"} with the session. A 404 is "That code is
// unknown or has expired; run `gw login` again for a new one".
asio::awaitable<Status> approve_device_code(const account::AccountManager& account,
                                            account::SessionCredentials session, std::string code);

// The sign-in request of the machine commands.
inline constexpr std::string_view sign_in_for_machines_text = "Sign in to see your account's machines";

}  // namespace palv::machines
