/*
 * Runs functions through run_blocking() from coroutines on a real Runtime and checks what comes
 * back to the awaiting coroutine: a value, nothing for void, or the exception that was thrown. The
 * test thread waits on a promise that the coroutine fills as its last step.
 */
#include "core/runtime.hpp"

#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace palv {
namespace {

TEST(RunBlocking, ReturnsTheResultOnThePoolAndResumesOnTheCaller) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  struct Seen {
    std::string value;
    std::thread::id fn_thread;
    bool resumed_in_worker = false;
  };
  std::promise<Seen> done;
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        Seen seen;
        seen.value = co_await run_blocking(runtime, [&seen] {
          seen.fn_thread = std::this_thread::get_id();
          return std::string("probed");
        });
        // True only on a thread that is running the io_context, so it shows that the coroutine
        // went back to a worker after the blocking call.
        seen.resumed_in_worker = runtime.io_context().get_executor().running_in_this_thread();
        done.set_value(std::move(seen));
      },
      asio::detached);
  auto f = done.get_future();
  ASSERT_TRUE(test::ready_within(f));
  Seen seen = f.get();
  EXPECT_EQ(seen.value, "probed");
  EXPECT_TRUE(seen.resumed_in_worker);
  // A default-made id stands for no thread, so this shows that the function ran and recorded
  // where.
  EXPECT_NE(seen.fn_thread, std::thread::id());
}

TEST(RunBlocking, PropagatesExceptionsAndHandlesVoid) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::promise<std::string> done;
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        int calls = 0;
        // The lambda refers to a local of the coroutine, which stays alive because the coroutine
        // is suspended until the call has finished.
        co_await run_blocking(runtime, [&calls] { ++calls; });
        try {
          co_await run_blocking(runtime, []() -> int { throw std::runtime_error("probe failed"); });
          done.set_value("no exception");
        } catch (const std::runtime_error& e) {
          // The count is put in the text so one comparison checks both calls: the void function
          // ran once, and the exception arrived with its message.
          done.set_value(std::string(e.what()) + " after " + std::to_string(calls));
        }
      },
      asio::detached);
  auto f = done.get_future();
  ASSERT_TRUE(test::ready_within(f));
  EXPECT_EQ(f.get(), "probe failed after 1");
}

}  // namespace
}  // namespace palv
