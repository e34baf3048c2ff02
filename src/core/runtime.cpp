/*
 * Starts the worker, gateway and pool threads when a Runtime is built and joins them in stop(),
 * which the destructor also runs. Work guards keep both io_contexts running while no handler is
 * queued.
 */
#include "core/runtime.hpp"

#include <asio/executor_work_guard.hpp>

namespace palv {

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(options.worker_threads)),
      work_(asio::make_work_guard(io_)),
      blocking_(options.blocking_threads),
      gateway_work_(asio::make_work_guard(gateway_io_)) {
  workers_.reserve(options.worker_threads);
  for (std::size_t i = 0; i < options.worker_threads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
  gateway_thread_ = std::thread([this] { gateway_io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  // Without this, run() would return only once outstanding work had finished.
  io_.stop();
  gateway_work_.reset();
  gateway_io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (gateway_thread_.joinable()) gateway_thread_.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace palv
