#pragma once
// The one way a command's body runs as a task of its own on the application's runtime (the
// dispatcher starts every async command so), on a strand of its own: a body that races two
// branches is cancelled from the thread the winner ended on, and asio's cancellation signals
// are safe only on the waiting coroutine's strand. The request is moved into the task, and an
// exception that escapes the body rejects it with `failure_prefix` and the exception's text.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/command.hpp"

namespace palv::fw {

// `body(request&)` returns asio::awaitable<void> and answers the request. The task runs on
// `executor`: a strand of its own, or an executor that one thread runs.
template <typename F>
void run_command_task(fw::CommandRequest& request, asio::any_io_executor executor, std::string failure_prefix,
                      F body) {
  auto owned = std::make_shared<fw::CommandRequest>(std::move(request));
  asio::co_spawn(
      std::move(executor),
      [owned, prefix = std::move(failure_prefix), body = std::move(body)]() mutable -> asio::awaitable<void> {
        try {
          co_await body(*owned);
        } catch (const std::exception& e) {
          if (owned->valid() && !owned->replied()) owned->reject(nlohmann::json(prefix + e.what()));
        }
      },
      asio::detached);
}

// As above on a strand of its own of the application's runtime.
template <typename F>
void run_command_task(fw::CommandRequest& request, std::string failure_prefix, F body) {
  asio::any_io_executor executor = asio::make_strand(request.app().executor());
  run_command_task(request, std::move(executor), std::move(failure_prefix), std::move(body));
}

}  // namespace palv::fw
