#pragma once
// The session history's part of the start-up: the history commands' table and the
// background copy that the setup hook starts.
#include "core/clock.hpp"
#include "shell/setup.hpp"

namespace palv::shell {

// Adds the history commands' table to `links` and sets `links.start_history_task`.
void link_history(StartupLinks& links);

// Starts the copy on the application's runtime, through its GatewayManager, with `clock` for
// its pauses (the process's clock in the program).
void start_history_sync(const fw::AppHandle& app, Clock& clock);

}  // namespace palv::shell
