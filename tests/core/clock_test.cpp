/*
 * Checks the clock that coroutines sleep on, in its manual and real forms, and the arithmetic that
 * keeps long waits from overflowing. With ManualClock, time moves only through advance, which
 * makes due sleepers ready; they then resume when their io_context runs. Most tests therefore
 * alternate advance and run_idle and read a log that each sleeper writes on waking. Cancelled
 * sleepers and those of a destroyed clock end as aborted and write nothing.
 */
#include "core/clock.hpp"

#include "core/runtime.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <utility>
#include <string>
#include <vector>

namespace palv {
namespace {

using namespace std::chrono_literals;
using test::run_idle;
using test::start;

// The name is held by value, but clock and log are references, and the log must outlive the
// coroutine. An aborted sleep leaves before the push_back, so a name in the log always means a
// normal wake-up.
asio::awaitable<void> sleep_and_record(Clock& clock, Clock::duration d, std::string name,
                                       std::vector<std::string>& log) {
  co_await clock.sleep_for(d);
  log.push_back(name);
}

TEST(ManualClock, AdvanceWakesDueSleepersInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> log;
  start(io, sleep_and_record(clock, 300ms, "300", log));
  start(io, sleep_and_record(clock, 100ms, "100a", log));
  start(io, sleep_and_record(clock, 200ms, "200", log));
  start(io, sleep_and_record(clock, 100ms, "100b", log));
  run_idle(io);
  EXPECT_EQ(clock.sleepers(), 4u);
  EXPECT_EQ(clock.next_deadline(), clock.steady_now() + 100ms);

  // 99 ms leaves both 100 ms sleepers waiting and 1 ms more wakes them: a deadline counts as
  // reached at its exact instant. Equal deadlines wake in the order they were started.
  clock.advance(99ms);
  run_idle(io);
  EXPECT_TRUE(log.empty());
  clock.advance(1ms);
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"100a", "100b"}));
  // One jump passes both remaining deadlines. 200 still comes before 300, although 300 was started
  // first.
  clock.advance(10min);
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"100a", "100b", "200", "300"}));
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(clock.next_deadline());
}

TEST(SaturatingDurations, NeverWrapAndStayWithinTheLongestWait) {
  using std::chrono::nanoseconds;
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  // 9'223'372'036 seconds still fit in signed 64-bit nanoseconds and 10'000'000'000 do not; both
  // must give max_wait.
  const std::vector<std::pair<std::uint64_t, nanoseconds>> seconds_cases = {
      {0, 0s}, {5, 5s}, {9'223'372'036, max_wait}, {10'000'000'000, max_wait}, {u64_max, max_wait}};
  for (const auto& [count, expected] : seconds_cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(saturating_seconds(count), expected);
  }
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::int64_t, nanoseconds>> ms_cases = {
      {-5, 0ns}, {0, 0ns}, {1500, 1500ms}, {i64_max, max_wait}};
  for (const auto& [count, expected] : ms_cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(saturating_milliseconds(count), expected);
  }
  // Plain unsigned addition would wrap here and give 3.
  EXPECT_EQ(saturating_add(u64_max - 1, 5), u64_max);
  EXPECT_EQ(saturating_add(10, 5), 15u);
  const auto now = std::chrono::steady_clock::time_point(1h);
  EXPECT_EQ(saturating_deadline(now, nanoseconds::max()), now + max_wait);
  // A negative wait yields now itself, never an instant before it.
  EXPECT_EQ(saturating_deadline(now, -5s), now);
  // Only one second is left before the largest time point, so adding an hour must stop there
  // instead of overflowing.
  EXPECT_EQ(saturating_deadline(std::chrono::steady_clock::time_point::max() - 1s, 1h),
            std::chrono::steady_clock::time_point::max());
}

// A wait too long for the clock sleeps as long as it can instead of not at all.
TEST(ManualClock, AWaitBeyondTheClocksRangeStillSleeps) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> log;
  start(io, sleep_and_record(clock, Clock::duration::max(), "long", log));
  run_idle(io);
  EXPECT_TRUE(log.empty());
  // The request is cut to max_wait before it is added. Adding the full duration would overflow,
  // and a deadline wrapped into the past would end the sleep at once.
  EXPECT_EQ(clock.next_deadline(), clock.steady_now() + max_wait);
  clock.advance(max_wait);
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"long"}));
}

TEST(ManualClock, BothTimesMoveTogether) {
  ManualClock clock(1'000);
  const auto start_time = clock.steady_now();
  // Two steps of 1.5 ms must add up to 3 ms. Dropping the fraction at each step would leave the
  // system time at 1'002.
  clock.advance(1500us);
  clock.advance(1500us);
  EXPECT_EQ(clock.steady_now() - start_time, 3ms);
  EXPECT_EQ(clock.system_now_ms(), 1'003);
  clock.advance(-5s);
  EXPECT_EQ(clock.system_now_ms(), 1'003) << "time never goes back";
}

TEST(ManualClock, DeadlineAlreadyPassedReturnsAtOnce) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> log;
  start(io, sleep_and_record(clock, 0ms, "zero", log));
  start(io, sleep_and_record(clock, -1s, "past", log));
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"zero", "past"}));
}

TEST(ManualClock, CancelledSleeperLeavesAndIsNotWokenLater) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> log;
  asio::cancellation_signal signal;
  auto cancelled = start(io, sleep_and_record(clock, 30s, "cancelled", log), &signal);
  start(io, sleep_and_record(clock, 30s, "kept", log));
  run_idle(io);
  test::cancel(signal);
  run_idle(io);
  EXPECT_TRUE(cancelled->aborted());
  // The cancelled sleeper is gone from the clock before its deadline, so the advance below finds
  // just the kept one.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(30s);
  run_idle(io);
  EXPECT_EQ(log, std::vector<std::string>{"kept"});
}

TEST(ManualClock, DestroyedClockAbortsItsSleepers) {
  asio::io_context io;
  std::vector<std::string> log;
  // Declared outside the block so that the outcome can still be read after the clock is destroyed.
  // The run_idle after the block delivers the abort.
  std::shared_ptr<test::Outcome> sleeper;
  {
    ManualClock clock;
    sleeper = start(io, sleep_and_record(clock, 1s, "never", log));
    run_idle(io);
  }
  run_idle(io);
  EXPECT_TRUE(sleeper->aborted());
  EXPECT_TRUE(log.empty());
}

TEST(ManualClock, TestThreadDrivesSleepersOnWorkers) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  ManualClock clock;
  std::promise<void> woke;
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep_for(600s);
        woke.set_value();
      },
      asio::detached);
  // The sleeper must be registered before time moves. If the advance came first, its deadline
  // would be counted from the new time and nothing would ever reach it.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::milliseconds(20'000)));
  clock.advance(600s);
  auto f = woke.get_future();
  EXPECT_TRUE(test::ready_within(f));
}

TEST(RealClock, SleepsAndCanBeCancelled) {
  asio::io_context io;
  Clock& clock = real_clock();
  std::vector<std::string> log;
  asio::cancellation_signal signal;
  auto long_sleep = start(io, sleep_and_record(clock, 1h, "hour", log), &signal);
  auto short_sleep = start(io, sleep_and_record(clock, 1ms, "short", log));
  // Bounded waits: each loop ends when its coroutine has ended or nothing ran for 20 s.
  while (!short_sleep->done && io.run_one_for(20s) > 0) {
  }
  EXPECT_EQ(log, std::vector<std::string>{"short"});
  EXPECT_FALSE(long_sleep->done);
  test::cancel(signal);
  while (!long_sleep->done && io.run_one_for(20s) > 0) {
  }
  EXPECT_TRUE(long_sleep->aborted());
  // A plausibility check on the unit: a count in seconds would be about a thousand times too small
  // to pass.
  EXPECT_GT(clock.system_now_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace palv
