#pragma once
// Helpers for the tests of the async primitives: a single-threaded io_context polled until it
// has nothing ready (every coroutine parked or finished), coroutine launching with a captured
// outcome, and bounded waits for multi-threaded runs.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace palv::test {

// Runs ready handlers until every coroutine is parked or finished.
inline void run_idle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Outcome of one spawned coroutine, filled on its completion.
struct Outcome {
  bool done = false;
  std::exception_ptr error;

  bool ok() const { return done && !error; }
  // The error code of a std::system_error, or an empty code.
  std::error_code code() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      return e.code();
    } catch (...) {
      return std::make_error_code(std::errc::invalid_argument);
    }
  }
  bool aborted() const { return done && code() == asio::error::operation_aborted; }
};

// Starts `op` on `io`; the returned outcome fills when it ends. `op` is an awaitable or a
// callable returning one (co_spawn keeps the callable, so a lambda's captures stay valid).
// With a signal, the coroutine's cancellation slot is bound to it so a test can cancel it
// (emit on the test thread while the io_context is not running, which keeps the emission on
// the coroutine's executor).
template <typename Op>
std::shared_ptr<Outcome> start(asio::io_context& io, Op op,
                               asio::cancellation_signal* signal = nullptr) {
  auto outcome = std::make_shared<Outcome>();
  auto done = [outcome](std::exception_ptr e, auto&&...) {
    outcome->done = true;
    outcome->error = e;
  };
  if (signal != nullptr) {
    asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(signal->slot(), done));
  } else {
    asio::co_spawn(io, std::move(op), done);
  }
  return outcome;
}

inline void cancel(asio::cancellation_signal& signal) {
  signal.emit(asio::cancellation_type::terminal);
}

// Waits for a future with a bound; true when it became ready in time.
template <typename T>
bool ready_within(std::future<T>& f, std::chrono::seconds bound = std::chrono::seconds(20)) {
  return f.wait_for(bound) == std::future_status::ready;
}

}  // namespace palv::test
