#pragma once
// What the account side asks of the gateway connection: the endpoint id of this machine's
// gateway and the redial of the relay-connected gateways, through the application's
// GatewayManager.

#include <optional>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "machines/endpoint_id.hpp"

namespace palv::fw {
class AppHandle;
}

namespace palv::account {

// The `p2p_endpoint_id` of a "system.status" result when it is a string that reads as an
// endpoint id; none otherwise.
std::optional<machines::EndpointId> endpoint_from_system_status(const nlohmann::json& result);

// Asks the gateway "local" for "system.status"; none on any gateway error, when the answer has
// no usable id, or when the application has no GatewayManager.
asio::awaitable<std::optional<machines::EndpointId>> local_gateway_endpoint_id(fw::AppHandle app);

// redial_relay_gateways on the application's GatewayManager (nothing without one).
asio::awaitable<void> redial_app_relay_gateways(fw::AppHandle app);

}  // namespace palv::account
