#pragma once
// The Slack and Linear commands' part of the start-up.

#include "shell/setup.hpp"

namespace palv::shell {

// Adds the Slack and Linear commands' table to `links`.
void link_integrations(StartupLinks& links);

}  // namespace palv::shell
