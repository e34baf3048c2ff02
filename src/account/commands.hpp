#pragma once
// The page's account commands; the manager is the application's AccountManager state.

namespace palv::fw {
class CommandRequest;
}

namespace palv::account {

void account_status_command(fw::CommandRequest& request);          // sync
void account_sign_in_begin_command(fw::CommandRequest& request);   // async
void account_sign_in_cancel_command(fw::CommandRequest& request);  // sync
void account_refresh_command(fw::CommandRequest& request);         // async
void account_sign_out_command(fw::CommandRequest& request);        // async

}  // namespace palv::account
