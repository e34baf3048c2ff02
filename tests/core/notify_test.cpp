/*
 * Pins down how Notify hands out wake-ups to coroutines on a single io_context. Each test starts
 * waiters that append their id to a shared list once woken, runs the context until idle, notifies
 * or cancels, and runs it again. The list shows who woke and in what order, and try_consume() at
 * the end shows whether a permit was left behind.
 */
#include "core/notify.hpp"

#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace palv {
namespace {

using test::run_idle;
using test::start;

// The id is added only after the wait completes, so a cancelled waiter leaves no trace in the
// list.
asio::awaitable<void> wait_and_record(Notify& n, std::vector<int>& woken, int id) {
  co_await n.notified();
  woken.push_back(id);
}

TEST(Notify, NotifyOneWithoutWaiterStoresOnePermitOnly) {
  asio::io_context io;
  Notify n;
  std::vector<int> woken;
  n.notify_one();
  n.notify_one();
  // The first waiter takes the stored permit at once; the second finds none and stays parked until
  // the third notify_one().
  start(io, wait_and_record(n, woken, 1));
  start(io, wait_and_record(n, woken, 2));
  run_idle(io);
  EXPECT_EQ(woken, std::vector<int>{1}) << "two notifications stored one permit";
  EXPECT_FALSE(n.try_consume());
  n.notify_one();
  run_idle(io);
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
}

TEST(Notify, NotifyOneWakesWaitersOneAtATimeInOrder) {
  asio::io_context io;
  Notify n;
  std::vector<int> woken;
  for (int id = 0; id < 3; ++id) start(io, wait_and_record(n, woken, id));
  // All three must be parked before the first notify_one(), which would otherwise store a permit
  // instead of waking a waiter.
  run_idle(io);
  for (int round = 0; round < 3; ++round) {
    n.notify_one();
    run_idle(io);
    EXPECT_EQ(woken.size(), static_cast<std::size_t>(round + 1));
  }
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(n.try_consume()) << "every notification went to a waiter";
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  asio::io_context io;
  Notify n;
  std::vector<int> woken;
  for (int id = 0; id < 3; ++id) start(io, wait_and_record(n, woken, id));
  run_idle(io);
  n.notify_waiters();
  run_idle(io);
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));

  n.notify_waiters();  // nobody waits: nothing is stored
  // This waiter comes after the broadcast, so it stays parked and the list keeps its three
  // entries.
  start(io, wait_and_record(n, woken, 3));
  run_idle(io);
  EXPECT_EQ(woken.size(), 3u);
  EXPECT_FALSE(n.try_consume());
}

// A single wake-up must survive the cancellation of the waiter it was meant for: it goes to the
// next waiter, or becomes a permit when nobody else waits.
TEST(Notify, CancelledWaiterDoesNotSwallowAWakeUp) {
  struct Case {
    const char* name;
    bool notify_before_cancel;  // the wake-up reaches the waiter before it is cancelled
    bool second_waiter;
    std::vector<int> woken;
    bool permit_left;
  };
  const Case cases[] = {
      {"cancelled while parked, then notified", false, false, {}, true},
      {"woken then cancelled, nobody else waits", true, false, {}, true},
      {"woken then cancelled, wake-up passes to the next waiter", true, true, {2}, false},
      {"cancelled while parked, the next waiter gets the wake-up", false, true, {2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Notify n;
    std::vector<int> woken;
    asio::cancellation_signal signal;
    auto first = start(io, wait_and_record(n, woken, 1), &signal);
    if (c.second_waiter) start(io, wait_and_record(n, woken, 2));
    run_idle(io);
    // The context does not run between this and the cancellation, so the first waiter has been
    // chosen but has not yet resumed when it is cancelled.
    if (c.notify_before_cancel) n.notify_one();
    test::cancel(signal);
    if (!c.notify_before_cancel) n.notify_one();
    run_idle(io);
    EXPECT_TRUE(first->aborted());
    EXPECT_EQ(woken, c.woken);
    EXPECT_EQ(n.try_consume(), c.permit_left);
  }
}

// Unlike a wake-up from notify_one(), one from a broadcast is not handed back on cancellation, so
// no permit may remain.
TEST(Notify, WakeUpFromNotifyWaitersIsNotStoredByACancelledWaiter) {
  asio::io_context io;
  Notify n;
  std::vector<int> woken;
  asio::cancellation_signal signal;
  auto first = start(io, wait_and_record(n, woken, 1), &signal);
  run_idle(io);
  n.notify_waiters();
  test::cancel(signal);
  run_idle(io);
  EXPECT_TRUE(first->aborted());
  EXPECT_FALSE(n.try_consume());
}

}  // namespace
}  // namespace palv
