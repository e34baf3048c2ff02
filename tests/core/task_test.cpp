/*
 * Exercises spawn_task() and the handle it returns: joining, aborting and dropping it. The
 * coroutines wait on a Notify, so a test decides when a task may go on, and run_idle() moves a
 * single-threaded io_context forward between steps. Aborting is tried before the task first runs,
 * while it waits and after it has ended. Two tests use a Runtime with several workers to abort
 * from another thread, and the last one checks that a queue loses no item when its consumers are
 * aborted.
 */
#include "core/task.hpp"

#include "core/bounded_queue.hpp"
#include "core/clock.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace palv {
namespace {

using test::run_idle;
using test::start;

// The Notify is held by reference across the wait, so it must outlive the task.
asio::awaitable<int> wait_then_return(Notify& go, int value) {
  co_await go.notified();
  co_return value;
}

asio::awaitable<int> wait_then_throw(Notify& go) {
  co_await go.notified();
  throw std::runtime_error("disk on fire");
}

asio::awaitable<void> wait_then_count(Notify& go, int& count) {
  co_await go.notified();
  ++count;
}

// Meant for tasks that have already ended. The coroutine writes to this function's locals, so a
// join still waiting on return would refer to a frame that is gone. An empty optional means that
// join() did not finish.
template <typename T>
std::optional<Result<T, TaskError>> join_now(asio::io_context& io, TaskHandle<T>& handle) {
  std::optional<Result<T, TaskError>> out;
  start(io, [&]() -> asio::awaitable<void> { out.emplace(co_await handle.join()); });
  run_idle(io);
  return out;
}

TEST(TaskHandle, JoinGivesTheValueOnce) {
  asio::io_context io;
  Notify go;
  auto handle = spawn_task(io.get_executor(), wait_then_return(go, 5));
  run_idle(io);
  EXPECT_FALSE(handle.is_finished());
  std::optional<Result<int, TaskError>> joined;
  start(io, [&]() -> asio::awaitable<void> { joined.emplace(co_await handle.join()); });
  run_idle(io);
  EXPECT_FALSE(joined) << "join waits for the end";
  go.notify_one();
  run_idle(io);
  EXPECT_TRUE(handle.is_finished());
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_EQ(joined->value(), 5);
  // The first join moved the output out. A second one must end at once with an error and not wait
  // for a result that cannot come again.
  auto again = join_now(io, handle);
  ASSERT_TRUE(again && !again->ok());
  EXPECT_EQ(again->error().kind, TaskErrorKind::failed);
  EXPECT_EQ(again->error().message, "task output already taken");
}

TEST(TaskHandle, AbnormalEnds) {
  struct Case {
    const char* name;
    bool abort;
    TaskErrorKind kind;
    std::string message;  // empty: not checked
  };
  const Case cases[] = {
      {"exception escapes", false, TaskErrorKind::failed, "disk on fire"},
      {"aborted while waiting", true, TaskErrorKind::aborted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Notify go;
    // Both cases run the same coroutine. Notified, it goes on to throw; aborted, it ends inside
    // the wait and never gets to the throw.
    auto handle = spawn_task(io.get_executor(), wait_then_throw(go));
    run_idle(io);
    if (c.abort) {
      handle.abort();
    } else {
      go.notify_one();
    }
    run_idle(io);
    EXPECT_TRUE(handle.is_finished());
    auto joined = join_now(io, handle);
    ASSERT_TRUE(joined && !joined->ok());
    EXPECT_EQ(joined->error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(joined->error().message, c.message);
    }
  }
}

TEST(TaskHandle, AbortAfterTheEndKeepsTheValue) {
  asio::io_context io;
  Notify go;
  // Sent before anyone waits. The Notify remembers it, so the task passes its wait at once and has
  // ended after one run.
  go.notify_one();
  auto handle = spawn_task(io.get_executor(), wait_then_return(go, 9));
  run_idle(io);
  ASSERT_TRUE(handle.is_finished());
  handle.abort();
  // Gives anything the late abort may have queued a chance to run before the value is checked.
  run_idle(io);
  auto joined = join_now(io, handle);
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_EQ(joined->value(), 9);
}

TEST(TaskHandle, AbortBeforeTheTaskFirstRunsStopsIt) {
  asio::io_context io;
  Notify go;
  int count = 0;
  auto handle = spawn_task(io.get_executor(), wait_then_count(go, count));
  // The context has not run since the spawn, so the body has not started yet.
  handle.abort();
  // Without the abort this would let the task count to 1, so a count of 0 shows that it was really
  // stopped and not just left waiting.
  go.notify_one();
  run_idle(io);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(count, 0);
  auto joined = join_now(io, handle);
  ASSERT_TRUE(joined && !joined->ok());
  EXPECT_EQ(joined->error().kind, TaskErrorKind::aborted);
}

TEST(TaskHandle, DroppingTheHandleDetaches) {
  asio::io_context io;
  Notify go;
  int count = 0;
  { auto handle = spawn_task(io.get_executor(), wait_then_count(go, count)); }
  // The handle is already gone when the task first runs, yet the task must reach its wait and
  // later finish.
  run_idle(io);
  go.notify_one();
  run_idle(io);
  EXPECT_EQ(count, 1);
}

// On a strand of the workers.
TEST(TaskHandle, AbortFromAnotherThreadStopsASleepingTask) {
  Runtime runtime({.worker_threads = 3, .blocking_threads = 1});
  {
    const asio::any_io_executor executor = runtime.executor();
    ManualClock clock;
    // The closure has a name because its coroutine reads the captured clock through it; a
    // temporary closure would be gone before the task resumes.
    auto sleep = [&clock]() -> asio::awaitable<int> {
      co_await clock.sleep_for(std::chrono::seconds(600));
      co_return 1;
    };
    auto handle = spawn_task(executor, sleep());
    // Waits until the task is asleep on the clock. An earlier abort could hit a task that has not
    // started, which is a different case.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    // Nothing advances the manual clock, so the abort is the only thing that can end the
    // 600-second sleep.
    handle.abort();
    std::promise<Result<int, TaskError>> joined;
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> { joined.set_value(co_await handle.join()); },
        asio::detached);
    auto f = joined.get_future();
    ASSERT_TRUE(test::ready_within(f));
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TaskErrorKind::aborted);
    EXPECT_EQ(clock.sleepers(), 0u) << "the aborted sleep left the clock";
  }
}

TEST(TaskHandle, VoidTaskJoins) {
  asio::io_context io;
  Notify go;
  int count = 0;
  go.notify_one();
  auto handle = spawn_task(io.get_executor(), wait_then_count(go, count));
  run_idle(io);
  auto joined = join_now(io, handle);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->ok());
  EXPECT_EQ(count, 1);
}

// Consumers are aborted from the test thread while producers on the workers keep sending: an
// item is either recorded by a consumer or still queued, never lost or taken twice.
TEST(TaskHandle, AbortingConsumersAcrossThreadsLosesNoItem) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  constexpr int rounds = 20;
  constexpr int producers = 3;
  constexpr int per_producer = 200;
  constexpr int consumers = 6;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Room for two items against three producers, so sends often have to wait and aborts meet a
    // busy queue.
    BoundedQueue<int> queue(2);
    std::mutex seen_mutex;
    std::vector<int> seen;
    // Named, like produce below, so that the closure outlives the coroutines that use its
    // captures.
    auto consume = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await queue.receive();
        if (!item.ok()) co_return;
        // No co_await stands between receiving an item and recording it, so an abort cannot come
        // in between and lose the item.
        std::lock_guard lock(seen_mutex);
        seen.push_back(item.value());
      }
    };
    auto produce = [&](int base) -> asio::awaitable<void> {
      for (int i = 0; i < per_producer; ++i) {
        if (!(co_await queue.send(base + i)).ok()) co_return;
      }
    };
    std::vector<TaskHandle<void>> consumer_tasks, producer_tasks;
    for (int c = 0; c < consumers; ++c) {
      consumer_tasks.push_back(spawn_task(runtime.executor(), consume()));
    }
    for (int p = 0; p < producers; ++p) {
      // The bases keep the ranges apart: producer 0 sends 0 to 199, producer 1 sends 200 to 399
      // and producer 2 sends 400 to 599.
      producer_tasks.push_back(spawn_task(runtime.executor(), produce(p * per_producer)));
    }
    // Aborts three of the six consumers; the others keep emptying the queue, without which the
    // producers would block for good.
    for (int c = 0; c < consumers / 2; ++c) consumer_tasks[c].abort();

    std::promise<void> finished;
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          // The order matters. Closing before the producers end would make their sends fail and
          // leave numbers out, while the remaining consumers leave their loop only once the queue
          // is closed. Join results are ignored, since the aborted tasks may end with an error.
          for (auto& t : producer_tasks) (void)co_await t.join();
          queue.close();
          for (auto& t : consumer_tasks) (void)co_await t.join();
          finished.set_value();
        },
        asio::detached);
    auto f = finished.get_future();
    ASSERT_TRUE(test::ready_within(f));
    // Collects what is still queued after the close. The tasks have been joined, so seen needs no
    // lock here.
    for (auto r = queue.try_receive(); r.ok(); r = queue.try_receive()) seen.push_back(r.value());
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected(producers * per_producer);
    for (int i = 0; i < producers * per_producer; ++i) expected[i] = i;
    // Sorted, the items must be exactly 0 to 599: a lost one leaves a gap and one taken twice
    // appears as a repeat.
    ASSERT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace palv
