/*
 * Builds relay endpoint records and turns them into JSON for the registration request. Host ids
 * pass through the endpoint id parser first, so a record carries the parsed id's own text.
 */
#include "account/relay_endpoint.hpp"

#ifndef PALV_PLATFORM
#error "PALV_PLATFORM must be defined by the build"
#endif

namespace palv::account {

nlohmann::ordered_json relay_endpoint_json(const RelayEndpoint& endpoint) {
  nlohmann::ordered_json j;
  j["id"] = endpoint.id;
  j["kind"] = endpoint.kind;
  if (endpoint.label) j["label"] = *endpoint.label;
  return j;
}

std::string app_relay_label() { return std::string("Palvenor app (") + PALV_PLATFORM + ")"; }

std::optional<RelayEndpoint> gateway_endpoint_for_host(std::string_view host_id) {
  if (!host_id.starts_with("p2p:")) return std::nullopt;
  // Skips the four characters of the prefix: "p2p:abc" hands "abc" to the parser, and a refusal
  // there yields none.
  auto id = machines::parse_endpoint_id(host_id.substr(4));
  if (!id) return std::nullopt;
  return gateway_endpoint_for_id(*id);
}

RelayEndpoint gateway_endpoint_for_id(const machines::EndpointId& id) {
  return RelayEndpoint{.id = id.text(), .kind = "gateway", .label = std::nullopt};
}

}  // namespace palv::account
