/*
 * Collects the start-up links by passing one object through each subsystem's link function.
 */
#include "shell/product_links.hpp"

#include "shell/account_link.hpp"
#include "shell/history_link.hpp"
#include "shell/hosts_link.hpp"
#include "shell/integrations_link.hpp"
#include "shell/p2p_link.hpp"
#include "shell/site_link.hpp"
#include "shell/startup.hpp"

namespace palv::shell {

StartupLinks product_startup_links() {
  // The account's links come first because they create the object that the later calls extend;
  // starting afresh further down would drop their tables.
  StartupLinks links = account_startup_links();
  link_history(links);
  link_p2p(links);
  link_host_commands(links);
  link_telemetry(links);
  link_site_commands(links);
  link_integrations(links);
  return links;
}

}  // namespace palv::shell
