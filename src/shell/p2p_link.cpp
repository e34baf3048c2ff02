#include "shell/p2p_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "account/account_manager.hpp"
#include "core/data_dir.hpp"
#include "gateway/errors.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "gateway/p2p_transport.hpp"
#include "hosts/ssh_hosts.hpp"
#include "machines/account_machines.hpp"
#include "machines/pairing.hpp"
#include "machines/pairings.hpp"
#include "machines/relay_key.hpp"
#include "machines/shared_endpoint.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"

namespace palv::shell {
namespace {

constexpr std::string_view not_paired_text =
    "this machine isn't paired on this device or in your account's machines; pair it again, or sign in to "
    "the account it is linked to";

bool configured_relay(const Url& url) { return machines::is_configured_relay(url, configured_relay_urls()); }

gateway::P2pTarget target_from(std::vector<Url> relays, std::optional<std::string> token, const machines::EndpointId& id) {
  gateway::P2pTarget target;
  for (auto& url : relays) target.relays.push_back(std::make_shared<const Url>(std::move(url)));
  target.token = std::move(token);
  target.endpoint_id = id.bytes;
  return target;
}

// The host's target: its saved pairing first, else the cached account machine list.
Result<std::optional<gateway::P2pTarget>> lookup_p2p_target(const std::string& host_id) {
  const auto dir = data_dir();
  if (auto saved = machines::saved_pairing(machines::pairings_path(dir), host_id)) {
    auto decoded = machines::decode_pairing(*saved);
    if (!decoded) return err(std::move(decoded).error());
    return std::optional<gateway::P2pTarget>(
        target_from(std::move(decoded->relays), std::move(decoded->token), decoded->endpoint_id));
  }
  auto cache = machines::load_machines_cache(machines::machines_cache_path(dir), backend_current().site_origin.value);
  if (!cache) return std::optional<gateway::P2pTarget>();
  for (const auto& machine : cache->machines) {
    if (machine.host_id != host_id) continue;
    auto id = machines::read_endpoint_id(machine.id);
    if (!id) return err("the account lists a machine with a bad id: " + id.error());
    std::vector<Url> relays;
    for (const auto& text : machine.relays) {
      if (auto url = Url::parse(text)) relays.push_back(std::move(url).value());
    }
    if (relays.empty()) {
      for (const auto& text : configured_relay_urls()) {
        if (auto url = Url::parse(text)) relays.push_back(std::move(url).value());
      }
    }
    if (relays.empty()) return err(machine.label + " has reported no relay to reach it by");
    return std::optional<gateway::P2pTarget>(target_from(std::move(relays), std::nullopt, *id));
  }
  return std::optional<gateway::P2pTarget>();
}

std::string transport_error(std::string message) {
  return gateway::gw_error_to_value(gateway::GwTransport{std::move(message)}).dump();
}

asio::awaitable<void> connect_p2p(std::shared_ptr<fw::CommandRequest> req) {
  const fw::AppHandle app = req->app();
  auto host = req->arg<std::string>("hostId");
  if (!host) {
    req->reject(host.error());
    co_return;
  }
  const std::string host_id = std::move(host).value();
  auto found = lookup_p2p_target(host_id);
  if (!found) {
    req->reject_json_text(transport_error(std::move(found).error()));
    co_return;
  }
  // A refresh of the account's machine list before a second look belongs to the machine list;
  // until it is built, a host the cache does not know is not paired.
  if (!*found) {
    req->reject_json_text(transport_error(std::string(not_paired_text)));
    co_return;
  }
  gateway::P2pTarget target = std::move(**found);
  if (auto* account = app.try_state<account::AccountManager>()) {
    const machines::EndpointId id{target.endpoint_id};
    if (!target.token) {
      auto endpoints = account->app_relay_endpoints();
      endpoints.push_back(account::gateway_endpoint_for_id(id));
      co_await account->register_relay_endpoints(std::move(endpoints));
    } else {
      for (const auto& url : target.relays) {
        if (!url || !configured_relay(*url)) continue;
        co_await account->ensure_relay_endpoints(account::gateway_endpoint_for_id(id));
        break;
      }
    }
  }
  gateway::GatewayTarget dial = target;
  const auto ssh = hosts::load_ssh_hosts(data_dir() / hosts::ssh_hosts_file_name);
  if (auto entry = ssh.find(host_id); entry != ssh.end()) {
    dial = gateway::SshWithFallbackTarget{entry->second.alias, entry->second.data_dir,
                                          std::make_shared<gateway::GatewayTarget>(target)};
  }
  gateway::EventSink sink;
  if (auto* events = app.try_state<gateway::GwEvents>()) sink = events->sink();
  co_await gateway::gateway_connect(app.state<gateway::GatewayManager>(), host_id, std::move(dial), std::move(sink));
  req->resolve(nlohmann::json(nullptr));
}

}  // namespace

void link_p2p(StartupLinks& links) {
  links.p2p_dialer = gateway::make_p2p_dialer(gateway::P2pDialEnvironment{
      .signed_in = [] { return account::relay_signed_in(); },
      .is_configured_relay = &configured_relay,
      .bind_endpoint = [](std::vector<Url> relays) { return machines::bind_relay_endpoint(std::move(relays)); },
  });
  set_command_body("gw_connect_p2p", [](fw::CommandRequest& request) {
    auto owned = std::make_shared<fw::CommandRequest>(std::move(request));
    asio::co_spawn(owned->app().executor(), [owned]() -> asio::awaitable<void> {
      try {
        co_await connect_p2p(owned);
      } catch (const std::exception& e) {
        if (owned->valid() && !owned->replied()) owned->reject(std::string(e.what()));
      }
    }, asio::detached);
  });
}

}  // namespace palv::shell
