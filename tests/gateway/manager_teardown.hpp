#pragma once
// The end of a test that runs a GatewayManager on its own runtime: the actors are ended and
// waited for on the runtime, then the manager goes, then the runtime stops. Without the first
// step, actors parked on timers or signals are never unwound (their frames leak).

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/runtime.hpp"
#include "gateway/manager.hpp"

namespace palv::testing {

inline void end_gateway_manager(Runtime& runtime, std::unique_ptr<gateway::GatewayManager>& manager) {
  if (manager) asio::co_spawn(runtime.executor(), gateway::gateway_shutdown(*manager), asio::use_future).get();
  manager.reset();
  runtime.stop();
}

}  // namespace palv::testing
