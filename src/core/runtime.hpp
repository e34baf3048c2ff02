#pragma once
// The process's async runtime: one io_context run by worker threads for every coroutine task,
// and a separate thread pool for blocking work (child-process probes, compression, blocking
// HTTP calls). Created once at start-up, shared by reference; stop() is idempotent.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <thread>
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
  // Executor of the blocking pool: work posted here may block.
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Stops the workers and the blocking pool and joins their threads.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace palv
