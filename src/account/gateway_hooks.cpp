/*
 * Looks up the GatewayManager through the application handle on each call and does its gateway
 * work through it. One path requests the local gateway's status and extracts an endpoint id from
 * the reply, the other starts a redial. A missing manager ends either path quietly instead of
 * raising an error.
 */
#include "account/gateway_hooks.hpp"

#include "framework/app_handle.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"

namespace palv::account {

std::optional<machines::EndpointId> endpoint_from_system_status(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  auto id = result.find("p2p_endpoint_id");
  // The type check has to come before get_ref, which fails on a value that is not a string.
  if (id == result.end() || !id->is_string()) return std::nullopt;
  return machines::parse_endpoint_id(id->get_ref<const std::string&>());
}

asio::awaitable<std::optional<machines::EndpointId>> local_gateway_endpoint_id(fw::AppHandle app) {
  auto* manager = app.try_state<gateway::GatewayManager>();
  if (!manager) co_return std::nullopt;
  auto reply = co_await gateway::gateway_request(*manager, "local", "system.status",
                                                 nlohmann::json::object(), std::nullopt);
  if (!reply) co_return std::nullopt;
  co_return endpoint_from_system_status(reply.value());
}

asio::awaitable<void> redial_app_relay_gateways(fw::AppHandle app) {
  if (auto* manager = app.try_state<gateway::GatewayManager>()) {
    co_await gateway::redial_relay_gateways(*manager);
  }
}

}  // namespace palv::account
