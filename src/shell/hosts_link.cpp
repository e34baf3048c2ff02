/*
 * Gives the host commands two callbacks into other subsystems, then adds their table to the
 * start-up.
 */
#include "shell/hosts_link.hpp"

#include "account/account_manager.hpp"
#include "hosts/command_table.hpp"
#include "machines/gateway_linking.hpp"

namespace palv::shell {

void link_host_commands(StartupLinks& startup) {
  hosts::HostCommandLinks links;
  links.start_endpoint_task = [](const fw::AppHandle& app) {
    // Looked up on each call, and null when no AccountManager is registered; the endpoint task is
    // then skipped.
    if (auto* manager = app.try_state<account::AccountManager>()) {
      manager->spawn_local_gateway_endpoint_task(app);
    }
  };
  links.start_account_link = &machines::spawn_account_link;
  startup.commands.push_back(hosts::host_commands(std::move(links)));
}

}  // namespace palv::shell
