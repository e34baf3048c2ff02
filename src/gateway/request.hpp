#pragma once
// gateway_request: the one door through which the page and every other subsystem talk to a
// gateway. Looks the host up, refuses what a blocked gateway may not receive, queues the
// request for the host's actor and waits for the reply under its deadline.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "gateway/actor.hpp"
#include "gateway/errors.hpp"

namespace palv::gateway {

class GatewayManager;

// Any task, any number at once. The result is the reply's "result" (null when absent), or a
// GwError. Abandoning the call (cancelling the awaiting coroutine) abandons the request.
asio::awaitable<ReplyValue> gateway_request(GatewayManager& manager, std::string host_id, std::string method,
                                            nlohmann::json params, std::optional<std::string> page);

// The page's command: the gateway's result as compact JSON text on success, the GwError's JSON
// object as compact text on failure (the dispatcher passes the latter as the rejection).
asio::awaitable<Result<std::string, std::string>> gw_request(GatewayManager& manager, std::string host_id,
                                                             std::string method, nlohmann::json params,
                                                             std::optional<std::string> page);

}  // namespace palv::gateway
