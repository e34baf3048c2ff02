#pragma once
// The account subsystem's part of the start-up: building the AccountManager, its start-up
// task, its part of a site change, and the bodies of the account commands.

#include "shell/setup.hpp"

namespace palv::shell {

// The links to the account subsystem. Also gives the account commands their bodies
// (set_command_body), so call it once, before the application is built.
StartupLinks account_startup_links();

}  // namespace palv::shell
