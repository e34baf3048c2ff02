#pragma once
// The session history's part of the start-up: the bodies of the five history commands and the
// background copy that the setup hook starts.
#include "shell/setup.hpp"

namespace palv::shell {

// Gives the history commands their bodies and sets `links.start_history_task`; call once,
// before the application is built.
void link_history(StartupLinks& links);

}  // namespace palv::shell
