#pragma once
// The one way to start a background task that nobody waits for: co_spawn on the executor the
// caller chose (a strand of its own, an actor's strand, or an executor that one thread runs),
// with the end handled in one place. A task that ends by its cancellation (operation_aborted:
// the application is ending) ends quietly; any other exception that escapes it is logged once
// as `failure.message` under `failure.target` with the field `err`.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>

#include "core/logging.hpp"

namespace palv {

// The texts are kept as views until the task ends: literals and constants (a task start on a
// hot path, such as a command's, then allocates nothing for them).
struct TaskFailureLog {
  std::string_view target;
  std::string_view message;
  LogLevel level = LogLevel::warn;
};

namespace detail {

inline void log_task_end(std::exception_ptr ended, const TaskFailureLog& failure) {
  if (!ended) return;
  try {
    std::rethrow_exception(ended);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    PALV_LOG(failure.level, failure.target, failure.message, {"err", e.what()});
  } catch (const std::exception& e) {
    PALV_LOG(failure.level, failure.target, failure.message, {"err", e.what()});
  } catch (...) {
    PALV_LOG(failure.level, failure.target, failure.message, {"err", "unknown exception"});
  }
}

}  // namespace detail

// Starts `task` on `executor`; see above.
inline void spawn_logged(asio::any_io_executor executor, asio::awaitable<void> task, TaskFailureLog failure) {
  asio::co_spawn(std::move(executor), std::move(task),
                 [failure](std::exception_ptr ended) { detail::log_task_end(ended, failure); });
}

// The same, cancellable through `slot` (emit on `executor` only), and with `on_end` run on
// `executor` once the task has ended, however it ended.
inline void spawn_logged(asio::any_io_executor executor, asio::awaitable<void> task, TaskFailureLog failure,
                         asio::cancellation_slot slot, std::function<void()> on_end) {
  asio::co_spawn(std::move(executor), std::move(task),
                 asio::bind_cancellation_slot(slot, [failure, on_end = std::move(on_end)](std::exception_ptr ended) {
                   detail::log_task_end(ended, failure);
                   if (on_end) on_end();
                 }));
}

}  // namespace palv
