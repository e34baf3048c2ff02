#pragma once
// The account subsystem's part of the start-up: building the AccountManager, its start-up
// task, its part of a site change, and the account commands' table.

#include "shell/setup.hpp"

namespace palv::shell {

// The links to the account subsystem, with the account commands' table.
StartupLinks account_startup_links();

}  // namespace palv::shell
