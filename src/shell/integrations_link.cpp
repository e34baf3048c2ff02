/*
 * Adds one subsystem's command table to the start-up links.
 */
#include "shell/integrations_link.hpp"

#include "integrations/command_table.hpp"

namespace palv::shell {

void link_integrations(StartupLinks& links) { links.commands.push_back(integrations::integrations_commands()); }

}  // namespace palv::shell
