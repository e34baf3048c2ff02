#pragma once
// The relay endpoints this app registers with the account: its own and known gateways'.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "machines/endpoint_id.hpp"

namespace palv::account {

struct RelayEndpoint {
  std::string id;    // endpoint id text (64 lowercase hex digits)
  std::string kind;  // "app" or "gateway"
  std::optional<std::string> label;

  friend bool operator==(const RelayEndpoint&, const RelayEndpoint&) = default;
};
// {"id", "kind", "label"} in order; label left out when absent.
nlohmann::ordered_json relay_endpoint_json(const RelayEndpoint& endpoint);
// "Palvenor app (<platform>)".
std::string app_relay_label();
// The "gateway" endpoint of "p2p:" + an accepted endpoint id text (not trimmed), else none.
std::optional<RelayEndpoint> gateway_endpoint_for_host(std::string_view host_id);
RelayEndpoint gateway_endpoint_for_id(const machines::EndpointId& id);

}  // namespace palv::account
