#pragma once
// The voice and push site commands' part of the start-up.

#include "shell/setup.hpp"

namespace palv::shell {

// Adds the voice commands' and the push site commands' tables to `links`.
void link_site_commands(StartupLinks& links);

}  // namespace palv::shell
