#pragma once
// The process's async runtime: one io_context run by worker threads for every coroutine task,
// one run by a thread of its own for the gateway connections, and a separate thread pool for
// blocking work (child-process probes, compression, blocking HTTP calls). Created once at
// start-up, shared by reference; stop() is idempotent.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace palv {

struct RuntimeOptions {
  std::size_t worker_threads = 4;
  std::size_t blocking_threads = 8;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Executor of the coroutine workers.
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  // Executor of the gateway thread: the gateway connections run here, and so do the requests
  // that only wait on them (the page's), so that a request, its line and its reply are handled
  // on one thread instead of being handed between workers (each hand-off a thread's wake-up).
  // Nothing that blocks or computes for long runs here.
  asio::any_io_executor gateway_executor() { return gateway_io_.get_executor(); }
  // Executor of the blocking pool: work posted here may block.
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Stops the workers, the gateway thread and the blocking pool and joins their threads. Call
  // it from a thread that is none of them.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  // Declared after io_: handlers left on the gateway thread may hold work of the workers' and
  // are destroyed first.
  asio::io_context gateway_io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> gateway_work_;
  std::thread gateway_thread_;
  bool stopped_ = false;
};

namespace detail {

template <typename R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

}  // namespace detail

// Runs fn() on the blocking pool and resumes the calling coroutine on its own executor with
// fn's result; an exception from fn is rethrown in the coroutine. Not cancellable: fn cannot
// be interrupted, so the coroutine waits until it returns. The coroutine's executor counts as
// busy meanwhile (its io_context does not run out of work).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool::executor_type pool,
                                                       F fn) {
  using R = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  // The initiation captures by reference only: g++ 12 destroys a closure temporary inside a
  // co_await expression twice, which is harmless only for trivially destructible closures.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &fn, &outcome](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [fn = std::move(fn), outcome, handler = std::move(handler),
                          work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              std::invoke(fn);
              outcome->value.emplace();
            } else {
              outcome->value.emplace(std::invoke(fn));
            }
          } catch (...) {
            outcome->error = std::current_exception();
          }
          asio::post(work.get_executor(), std::move(handler));
          work.reset();
        });
      },
      asio::use_awaitable);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Runtime& runtime, F fn) {
  return run_blocking(runtime.blocking_executor(), std::move(fn));
}

}  // namespace palv
