/*
 * Checks AsyncMutex for arrival order, hand-over on release, cancelled waiters, guard moves,
 * destruction with a waiter, and exclusion between threads. The single-threaded tests park
 * coroutines with start() and run_idle(), change the lock from the test thread, then call
 * run_idle() again to see who got it. Nothing resumes between two run_idle() calls, so a test can
 * look at the moment after a hand-over and before the new owner runs.
 */
#include "core/async_mutex.hpp"

#include "core/runtime.hpp"
#include "async_test_support.hpp"

#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <vector>

namespace palv {
namespace {

using test::run_idle;
using test::start;

// The guard lives until the coroutine ends, so each waiter records itself and then passes the lock
// on.
asio::awaitable<void> take_and_record(AsyncMutex& m, std::vector<int>& order, int id) {
  auto guard = co_await m.lock();
  order.push_back(id);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  for (int id = 0; id < 5; ++id) start(io, take_and_record(m, order, id));
  run_idle(io);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock()) << "a newcomer must not take a lock others wait for";

  // One release is enough for five waiters, since each unlocks as it finishes.
  held.reset();
  run_idle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ReleaseHandsOverBeforeANewcomerCanBarge) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  start(io, take_and_record(m, order, 1));
  run_idle(io);
  held.reset();  // handed to waiter 1, which has not run yet
  // The lock counts as taken although no guard has reached waiter 1 yet; a gap here would let a
  // newcomer in.
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock());
  run_idle(io);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  struct Case {
    const char* name;
    bool cancel_after_handoff;  // cancel after the lock was handed to the waiter
  };
  for (const Case& c : {Case{"cancelled while queued", false},
                        Case{"cancelled after hand-off, before resuming", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncMutex m;
    std::vector<int> order;
    auto held = m.try_lock();
    asio::cancellation_signal signal;
    auto cancelled = start(io, take_and_record(m, order, 1), &signal);
    start(io, take_and_record(m, order, 2));
    run_idle(io);

    // The flag swaps the order of release and cancel. With the release first, waiter 1 already
    // owns the lock when it is cancelled and has to pass it on to waiter 2.
    if (c.cancel_after_handoff) held.reset();
    test::cancel(signal);
    if (!c.cancel_after_handoff) held.reset();
    run_idle(io);

    EXPECT_TRUE(cancelled->aborted());
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_FALSE(m.is_locked());
  }
}

TEST(AsyncMutex, GuardMovesAndUnlocksOnce) {
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  // Destroying the moved-from guard must not unlock, as ownership went to the other one.
  first.reset();
  EXPECT_TRUE(m.is_locked());
  moved.unlock();
  // The second call is a no-op on a guard that no longer owns the lock.
  moved.unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, DestroyedMutexAbortsItsWaiters) {
  asio::io_context io;
  std::vector<int> order;
  std::shared_ptr<test::Outcome> waiter;
  // Declared outside the block so that the guard outlives the mutex.
  std::optional<AsyncMutex::Guard> held;
  {
    AsyncMutex m;
    held = m.try_lock();
    waiter = start(io, take_and_record(m, order, 1));
    run_idle(io);
  }
  run_idle(io);
  EXPECT_TRUE(waiter->aborted());
  held.reset();  // releasing a guard of a destroyed mutex is harmless
}

// Many coroutines on several threads increment a plain counter under the lock.
TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  AsyncMutex m;
  constexpr int tasks = 64;
  constexpr int rounds = 200;
  int counter = 0;  // guarded by m only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < rounds; ++r) {
            auto guard = co_await m.lock();
            // fetch_add returns the previous value, so anything but 0 means another coroutine is
            // inside the lock.
            if (inside.fetch_add(1) != 0) overlap = true;
            ++counter;
            inside.fetch_sub(1);
          }
          // The last task sees 63 before its own increment, and 63 + 1 equals tasks, so the
          // promise is set once.
          if (finished.fetch_add(1) + 1 == tasks) all_done.set_value();
        },
        asio::detached);
  }
  auto f = all_done.get_future();
  ASSERT_TRUE(test::ready_within(f));
  EXPECT_FALSE(overlap);
  // 64 tasks times 200 rounds gives 12800; a lost update would leave less.
  EXPECT_EQ(counter, tasks * rounds);
}

}  // namespace
}  // namespace palv
