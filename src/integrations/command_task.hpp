#pragma once
// Runs an integration command's body as its own task on the application's runtime.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/command.hpp"

namespace palv::integrations::detail {

// Moves the request into a task; `body(call)` answers it. An exception rejects the call.
template <typename F>
void run_command_task(fw::CommandRequest& request, F body) {
  auto owned = std::make_shared<fw::CommandRequest>(std::move(request));
  auto executor = owned->app().executor();
  asio::co_spawn(
      executor,
      [owned, body = std::move(body)]() mutable -> asio::awaitable<void> {
        try {
          co_await body(*owned);
        } catch (const std::exception& e) {
          if (!owned->replied()) owned->reject(nlohmann::json(std::string("integration command failed: ") + e.what()));
        }
      },
      asio::detached);
}

}  // namespace palv::integrations::detail
