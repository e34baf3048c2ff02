/*
 * Turns a host id into a dial target and hands it to the gateway manager. The target is looked up
 * from local files, with one account refresh and a second look when the host is unknown. The relay
 * registration is awaited before the dial starts, and a saved SSH host entry wraps the relay
 * target as its fallback. Lookup failures reject the request; past that point it resolves with
 * null, and a machine with a token also gets a background account link.
 */
#include "machines/connect_p2p.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "account/account_manager.hpp"
#include "core/data_dir.hpp"
#include "gateway/errors.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "hosts/ssh_hosts.hpp"
#include "machines/gateway_linking.hpp"
#include "machines/refresh.hpp"
#include "machines/relay_key.hpp"

namespace palv::machines {

namespace {

// Takes the pairing by value so that its relay URLs and token can be moved out; each URL then sits
// behind a shared pointer to const.
gateway::P2pTarget target_from(DecodedPairing found) {
  gateway::P2pTarget target;
  for (auto& url : found.relays) target.relays.push_back(std::make_shared<const Url>(std::move(url)));
  target.token = std::move(found.token);
  target.endpoint_id = found.endpoint_id.bytes;
  return target;
}

void reject_transport(fw::CommandRequest& request, std::string message) {
  request.reject_json_text(gateway::gw_error_to_value(gateway::GwTransport{std::move(message)}).dump());
}

// Makes the account's relay registration cover the machine's gateway: always for a machine
// of the account (no token), only on a configured relay for a paired one.
asio::awaitable<void> cover_in_registration(account::AccountManager& account, const gateway::P2pTarget& target,
                                            const P2pConnectSettings& settings) {
  const EndpointId id{target.endpoint_id};
  if (!target.token) {
    // Starts from the endpoints the app already has and adds this one, since the call is given a
    // whole list rather than a single addition.
    auto endpoints = account.app_relay_endpoints();
    endpoints.push_back(account::gateway_endpoint_for_id(id));
    co_await account.register_relay_endpoints(std::move(endpoints));
    co_return;
  }
  const std::vector<std::string> configured = settings.configured_relays ? settings.configured_relays()
                                                                         : std::vector<std::string>{};
  // One relay that is configured is enough, so the loop stops at the first match. With no match,
  // or no source of configured relays, the registration is left alone.
  for (const auto& url : target.relays) {
    if (!url || !is_configured_relay(*url, configured)) continue;
    co_await account.ensure_relay_endpoints(account::gateway_endpoint_for_id(id));
    co_return;
  }
}

asio::awaitable<void> connect_p2p(fw::CommandRequest& request, const P2pConnectSettings& settings) {
  const fw::AppHandle app = request.app();
  const std::string host_id = std::move(request.arg<std::string>("hostId")).value();
  // Builds the paths and reads the files on every call, so the second look sees the machine list
  // the refresh has just stored and the current site origin.
  auto lookup = [&] {
    const auto paths = machine_paths(data_dir(), settings.site_origin ? settings.site_origin() : std::string());
    return resolve_p2p_target(paths, host_id, settings.configured_relays);
  };
  DialLookup found = lookup();
  // Signed in, a host the cached machine list lacks may be new on the account: one refresh,
  // then one more look.
  if (std::holds_alternative<NotKnown>(found) && account::relay_signed_in()) {
    co_await refresh_account_machines(app);
    found = lookup();
  }
  if (auto* failure = std::get_if<std::string>(&found)) {
    reject_transport(request, std::move(*failure));
    co_return;
  }
  if (std::holds_alternative<NotKnown>(found)) {
    reject_transport(request, std::string(not_paired_text));
    co_return;
  }
  const gateway::P2pTarget target = target_from(std::get<DecodedPairing>(std::move(found)));
  if (auto* account = app.try_state<account::AccountManager>()) co_await cover_in_registration(*account, target, settings);

  gateway::GatewayTarget dial = target;
  const auto ssh = hosts::load_ssh_hosts(data_dir() / hosts::ssh_hosts_file_name);
  if (auto entry = ssh.find(host_id); entry != ssh.end()) {
    // The relay target is copied into the fallback, because `target` is still needed below for its
    // token.
    dial = gateway::SshWithFallbackTarget{entry->second.alias, entry->second.data_dir,
                                          std::make_shared<gateway::GatewayTarget>(target)};
  }
  gateway::EventSink sink;
  if (auto* events = app.try_state<gateway::GwEvents>()) sink = events->sink();
  co_await gateway::gateway_connect(app.state<gateway::GatewayManager>(), host_id, std::move(dial), std::move(sink));
  // A paired machine's gateway may not know the account yet; one from the account's list does.
  if (target.token) spawn_account_link(app, host_id);
  request.resolve(nlohmann::json(nullptr));
}

}  // namespace

commands::AsyncBody gw_connect_p2p_command(P2pConnectSettings settings) {
  // connect_p2p holds the settings by reference across its awaits. The body owns them through this
  // pointer, and its copies share the one object, so a copy of the body must outlive each running
  // call.
  auto shared = std::make_shared<const P2pConnectSettings>(std::move(settings));
  return [shared](fw::CommandRequest& call) { return connect_p2p(call, *shared); };
}

}  // namespace palv::machines
