#pragma once
// The hosts subsystem's part of the start-up: the bodies of host_connect, host_install and
// update_local_gateway.

namespace palv::shell {

// Gives the host commands their bodies (set_command_body); call once, before the application
// is built. A connected machine registers its gateway's relay endpoint with the account.
void link_host_commands();

}  // namespace palv::shell
