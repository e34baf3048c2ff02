#pragma once
// Runs a command's body as a task of its own on the application's runtime, on a strand of its
// own as the shell runs every command: a body that races two branches is cancelled from the
// thread the winner ended on, and asio's cancellation signals are safe only on the waiting
// coroutine's strand. The request is moved into the task, and an exception that escapes the
// body rejects it with `failure_prefix` and the exception's text.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/command.hpp"

namespace palv::fw {

// `body(request&)` returns asio::awaitable<void> and answers the request.
template <typename F>
void run_command_task(fw::CommandRequest& request, std::string failure_prefix, F body) {
  auto owned = std::make_shared<fw::CommandRequest>(std::move(request));
  auto executor = asio::make_strand(owned->app().executor());
  asio::co_spawn(
      executor,
      [owned, prefix = std::move(failure_prefix), body = std::move(body)]() mutable -> asio::awaitable<void> {
        try {
          co_await body(*owned);
        } catch (const std::exception& e) {
          if (!owned->replied()) owned->reject(nlohmann::json(prefix + e.what()));
        }
      },
      asio::detached);
}

}  // namespace palv::fw
