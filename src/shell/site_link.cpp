/*
 * Adds two command tables, handing the push commands a callback that reads the site origin at each
 * call.
 */
#include "shell/site_link.hpp"

#include "push/command_table.hpp"
#include "shell/backend.hpp"
#include "voice/command_table.hpp"

namespace palv::shell {

void link_site_commands(StartupLinks& links) {
  links.commands.push_back(voice::voice_commands());
  links.commands.push_back(push::push_site_commands([] { return backend_current().site_origin.value; }));
}

}  // namespace palv::shell
