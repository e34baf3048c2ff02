#pragma once
// Spawned coroutine tasks with a handle to ask whether they finished, abort them and take
// their output. The handle is move-only; destroying it detaches the task (it runs on, its
// output is dropped). Every member is thread-safe.

#include "core/detail/async_waiter.hpp"
#include "core/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace palv {

enum class TaskErrorKind {
  aborted,  // abort() was called and the task ended by an exception (its cancellation)
  failed,   // an exception escaped the task without abort(); message is its what()
};

struct TaskError {
  TaskErrorKind kind = TaskErrorKind::failed;
  std::string message;
};

namespace detail {

template <typename T>
struct TaskState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit TaskState(asio::any_io_executor e) : executor(std::move(e)) {}

  std::mutex mutex;
  const asio::any_io_executor executor;  // the task's strand
  asio::cancellation_signal signal;      // touched on `executor` only
  bool finished = false;
  bool abort_requested = false;
  bool taken = false;
  std::optional<Stored> value;
  std::optional<TaskError> error;
  WaitList joiners;

  void finish(std::optional<Stored> v, std::optional<std::string> failure) {
    std::vector<WaiterPtr> wake;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      if (failure) {
        error = TaskError{abort_requested ? TaskErrorKind::aborted : TaskErrorKind::failed,
                          std::move(*failure)};
      } else {
        value = std::move(v);
      }
      joiners.pop_all(wake);
    }
    resume_all(wake);
  }
};

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  using Stored = typename TaskState<T>::Stored;
  std::optional<Stored> value;
  std::optional<std::string> failure;
  {
    // Aborted before it first ran: the body never starts.
    std::unique_lock lock(state->mutex);
    if (state->abort_requested) {
      lock.unlock();
      state->finish(std::nullopt, std::string("task aborted before it started"));
      co_return;
    }
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      value.emplace();
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  state->finish(std::move(value), std::move(failure));
}

}  // namespace detail

template <typename T>
class TaskHandle;

// Starts `body` on a strand of `executor`; the task is abortable through the handle. Any
// exception escaping `body` ends the task and is reported by join().
template <typename T>
TaskHandle<T> spawn_task(asio::any_io_executor executor, asio::awaitable<T> body);

template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() = default;  // detaches

  bool valid() const noexcept { return state_ != nullptr; }

  // Whether the task has ended (normally, by an exception, or aborted). False for an empty
  // handle.
  bool is_finished() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Asks the task to stop: a terminal cancellation is emitted on the task's executor, so the
  // operation it waits on (or its next one) ends with operation_aborted. Returns at once;
  // no effect once finished. A task that catches the cancellation and returns a value still
  // ends normally.
  void abort() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished || state_->abort_requested) return;
      state_->abort_requested = true;
    }
    asio::post(state_->executor, [state = state_] {
      bool finished = false;
      {
        std::lock_guard lock(state->mutex);
        finished = state->finished;
      }
      if (!finished) state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Waits for the end and takes the output: the task's value, or TaskError aborted / failed.
  // The output can be taken once; a later join() gives failed "task output already taken".
  // A cancelled join() throws std::system_error(operation_aborted) and leaves the output.
  asio::awaitable<Result<T, TaskError>> join() { return join_on(state_); }

 private:
  template <typename U>
  friend TaskHandle<U> spawn_task(asio::any_io_executor executor, asio::awaitable<U> body);
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  static asio::awaitable<Result<T, TaskError>> join_on(
      std::shared_ptr<detail::TaskState<T>> state) {
    if (!state) co_return Err(TaskError{TaskErrorKind::failed, "task handle is empty"});
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->finished) {
          if (state->taken) {
            co_return Err(TaskError{TaskErrorKind::failed, "task output already taken"});
          }
          state->taken = true;
          if (state->error) co_return Err(std::move(*state->error));
          if constexpr (std::is_void_v<T>) {
            co_return Result<void, TaskError>{};
          } else {
            co_return Result<T, TaskError>(std::move(*state->value));
          }
        }
      }
      detail::ParkResult woke = co_await detail::park(state, [&state](detail::WaiterPtr w) {
        if (state->finished) return false;
        state->joiners.push(std::move(w));
        return true;
      });
      if (woke.ec) throw std::system_error(woke.ec);
    }
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <typename T>
TaskHandle<T> spawn_task(asio::any_io_executor executor, asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(executor));
  asio::co_spawn(state->executor, detail::run_task<T>(state, std::move(body)),
                 asio::bind_cancellation_slot(state->signal.slot(), [](std::exception_ptr) {}));
  return TaskHandle<T>(std::move(state));
}

namespace detail {

// Keeps `fn` (and so a lambda's captures) in this coroutine's frame while its awaitable runs.
template <typename T, typename F>
asio::awaitable<T> call_keeping(F fn) {
  if constexpr (std::is_void_v<T>) {
    co_await fn();
  } else {
    co_return co_await fn();
  }
}

template <typename F>
struct AwaitableResult;
template <typename T>
struct AwaitableResult<asio::awaitable<T>> {
  using type = T;
};

}  // namespace detail

// As above for a callable returning the awaitable, e.g. a lambda coroutine: the callable is
// kept alive for the task's whole run, so its captures stay valid (calling a capturing lambda
// coroutine and passing the awaitable would leave them dangling).
template <typename F, typename T = typename detail::AwaitableResult<
                          std::invoke_result_t<std::decay_t<F>&>>::type>
TaskHandle<T> spawn_task(asio::any_io_executor executor, F&& fn) {
  return spawn_task(std::move(executor), detail::call_keeping<T, std::decay_t<F>>(std::forward<F>(fn)));
}

}  // namespace palv
