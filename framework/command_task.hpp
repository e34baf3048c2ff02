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
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/spawn.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "framework/log_target.hpp"

namespace palv::fw {

// `body(request&)` returns asio::awaitable<void> and answers the request. The task runs on
// `executor`: a strand of its own, or an executor that one thread runs.
template <typename F>
void run_command_task(fw::CommandRequest& request, asio::any_io_executor executor, std::string failure_prefix,
                      F body) {
  auto owned = std::make_shared<fw::CommandRequest>(std::move(request));
  auto task = [](std::shared_ptr<fw::CommandRequest> req, std::string prefix, F run) -> asio::awaitable<void> {
    try {
      co_await run(*req);
    } catch (const std::exception& e) {
      if (req->valid() && !req->replied()) req->reject(nlohmann::json(prefix + e.what()));
    }
  };
  spawn_logged(std::move(executor), task(std::move(owned), std::move(failure_prefix), std::move(body)),
               {.target = log_target, .message = "a command's task failed"});
}

// As above on a strand of its own of the application's runtime.
template <typename F>
void run_command_task(fw::CommandRequest& request, std::string failure_prefix, F body) {
  asio::any_io_executor executor = asio::make_strand(request.app().executor());
  run_command_task(request, std::move(executor), std::move(failure_prefix), std::move(body));
}

}  // namespace palv::fw
