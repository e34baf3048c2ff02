/*
 * Tests a channel that holds one value: a set replaces the value and raises its version, and
 * changed(since) finishes once the version is above since, the senders are gone or the wait is
 * cancelled. The tests follow one pattern on a single io_context: start a waiting coroutine, run
 * it until idle so that it parks, act, then run again so that it can finish. Results land in
 * optionals, where empty means still waiting.
 */
#include "core/watch.hpp"

#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace palv {
namespace {

using test::run_idle;
using test::start;

using Change = Result<Versioned<std::string>, WatchError>;

// The receiver is taken by value so that the coroutine owns it while suspended; out is a reference
// and has to live until the result is written.
asio::awaitable<void> wait_change(WatchReceiver<std::string> rx, std::uint64_t since,
                                  std::optional<Change>& out) {
  out.emplace(co_await rx.changed(since));
}

TEST(Watch, SetBumpsTheVersionAndWakesEveryWaiter) {
  asio::io_context io;
  auto [tx, rx] = make_watch<std::string>("a");
  EXPECT_EQ(rx.get().value, "a");
  EXPECT_EQ(rx.get().version, 0u);
  std::optional<Change> first, second;
  start(io, wait_change(rx, 0, first));
  start(io, wait_change(tx.subscribe(), 0, second));
  run_idle(io);
  EXPECT_FALSE(first);
  tx.set("b");
  run_idle(io);
  for (auto* got : {&first, &second}) {
    ASSERT_TRUE(*got && (*got)->ok());
    EXPECT_EQ((*got)->value().value, "b");
    EXPECT_EQ((*got)->value().version, 1u);
  }
}

TEST(Watch, ChangedSeesOnlyTheNewestOfQuickReplacements) {
  asio::io_context io;
  auto [tx, rx] = make_watch<std::string>("a");
  std::optional<Change> got;
  start(io, wait_change(rx, 0, got));
  run_idle(io);
  tx.set("b");
  tx.set("c");
  run_idle(io);
  ASSERT_TRUE(got && got->ok());
  // Both sets happen before the waiter gets to run, so it wakes to the current value and "b" is
  // skipped.
  EXPECT_EQ(got->value().value, "c");
  EXPECT_EQ(got->value().version, 2u);

  std::optional<Change> immediate;
  start(io, wait_change(rx, 1, immediate));
  run_idle(io);
  ASSERT_TRUE(immediate && immediate->ok()) << "a version newer than `since` is there already";
  EXPECT_EQ(immediate->value().version, 2u);
}

TEST(Watch, ClosedWhenTheLastSenderGoes) {
  struct Case {
    const char* name;
    bool newer_version_before_close;
    bool ok;
  };
  for (const Case& c : {Case{"no newer version: closed", false, false},
                        Case{"newer version still reported after close", true, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_watch<std::string>("a");
    std::optional<Change> got;
    {
      // Moving tx into the block leaves last and copy as the remaining senders, and both end at
      // the closing brace. A tx left outside would keep the channel open.
      WatchSender<std::string> last = std::move(tx);
      WatchSender<std::string> copy = last;
      if (c.newer_version_before_close) copy.set("b");
    }
    EXPECT_TRUE(rx.is_closed());
    start(io, wait_change(rx, 0, got));
    run_idle(io);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got->error(), WatchError::closed);
    }
  }
}

TEST(Watch, ParkedWaiterWakesWithClosed) {
  asio::io_context io;
  std::optional<Change> got;
  std::optional<WatchReceiver<std::string>> rx;
  {
    auto [tx, receiver] = make_watch<std::string>("a");
    rx = receiver;
    start(io, wait_change(receiver, 0, got));
    run_idle(io);
    WatchSender<std::string> copy = tx;
    EXPECT_FALSE(rx->is_closed()) << "a copy of the sender keeps it open";
  }
  // Closing happened when the block ended, but the parked coroutine resumes only when the context
  // runs again.
  run_idle(io);
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), WatchError::closed);
}

TEST(Watch, CancelledWaitReportsCancelled) {
  asio::io_context io;
  Watch<int> watch(1);
  std::optional<Result<Versioned<int>, WatchError>> got;
  asio::cancellation_signal signal;
  start(
      io, [&]() -> asio::awaitable<void> { got.emplace(co_await watch.changed(0)); }, &signal);
  run_idle(io);
  test::cancel(signal);
  run_idle(io);
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), WatchError::cancelled);
  watch.set(2);
  // Cancelling a wait does not harm the watch: the set still counts from 0 to 1.
  EXPECT_EQ(watch.get().version, 1u);
}

}  // namespace
}  // namespace palv
