// The application's end: the shutdown steps run on the runtime while its threads still run,
// then the threads stop.

#include <chrono>
#include <exception>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "framework/app_core.hpp"
#include "framework/log_target.hpp"

namespace palv::fw {
namespace {

// How long the end waits for one step: a step stuck in a call that cannot be interrupted must
// not keep the program from ending.
constexpr auto shutdown_step_limit = std::chrono::seconds(10);

}  // namespace

void AppHandle::on_shutdown(std::function<asio::awaitable<void>()> step) const {
  core_->add_shutdown_step(std::move(step));
}

void AppCore::add_shutdown_step(std::function<asio::awaitable<void>()> step) {
  std::lock_guard lock(stop_mutex_);
  shutdown_steps_.push_back(std::move(step));
}

void AppCore::stop() {
  std::vector<std::function<asio::awaitable<void>()>> steps;
  {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
    steps.swap(shutdown_steps_);
  }
  if (!runtime) return;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    try {
      // co_spawn itself: this thread waits for the step's end, under a limit.
      std::future<void> done = asio::co_spawn(asio::make_strand(runtime->executor()), (*it)(), asio::use_future);
      if (done.wait_for(shutdown_step_limit) != std::future_status::ready) {
        PALV_WARN(log_target, "a shutdown step did not end in time; stopping without it",
                  {"limit_s", shutdown_step_limit.count()});
        continue;
      }
      done.get();
    } catch (const std::exception& e) {
      PALV_ERROR(log_target, "a shutdown step failed", {"err", e.what()});
    }
  }
  runtime->stop();
}

}  // namespace palv::fw
