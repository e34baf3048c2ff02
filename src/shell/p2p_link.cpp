/*
 * Supplies the peer-to-peer dialer and the machine commands with callbacks into the account, the
 * backend configuration and the shared endpoint, so neither has to hold those values itself.
 */
#include "shell/p2p_link.hpp"

#include "account/account_manager.hpp"
#include "gateway/p2p_transport.hpp"
#include "machines/command_table.hpp"
#include "machines/relay_key.hpp"
#include "machines/shared_endpoint.hpp"
#include "shell/backend.hpp"

namespace palv::shell {
namespace {

// Fetches the relay list on every check, so no copy taken at link time can go stale.
bool configured_relay(const Url& url) { return machines::is_configured_relay(url, configured_relay_urls()); }

}  // namespace

void link_p2p(StartupLinks& links) {
  links.p2p_dialer = gateway::make_p2p_dialer(gateway::P2pDialEnvironment{
      .signed_in = [] { return account::relay_signed_in(); },
      .is_configured_relay = &configured_relay,
      .bind_endpoint = [](std::vector<Url> relays) { return machines::bind_relay_endpoint(std::move(relays)); },
  });
  // The site origin is also read when asked for: a value captured here would miss a later change
  // of backend.
  links.commands.push_back(machines::machines_commands(machines::P2pConnectSettings{
      .site_origin = [] { return backend_current().site_origin.value; },
      .configured_relays = &configured_relay_urls,
  }));
}

}  // namespace palv::shell
