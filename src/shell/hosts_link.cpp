#include "shell/hosts_link.hpp"

#include "account/account_manager.hpp"
#include "hosts/hosts.hpp"
#include "hosts/push_gw.hpp"
#include "machines/account_link.hpp"
#include "shell/commands.hpp"

namespace palv::shell {

void link_host_commands() {
  hosts::HostCommandLinks links;
  links.start_endpoint_task = [](const fw::AppHandle& app) {
    if (auto* manager = app.try_state<account::AccountManager>()) {
      manager->spawn_local_gateway_endpoint_task(app);
    }
  };
  links.start_account_link = &machines::spawn_account_link;
  set_command_body("host_connect", hosts::host_connect_command(std::move(links)));
  set_command_body("host_install", hosts::host_install_command());
  set_command_body("update_local_gateway", hosts::update_local_gateway_command());
  set_command_body("gateway_push_gw", hosts::push_gw_command());
}

}  // namespace palv::shell
