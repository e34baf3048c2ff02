/*
 * Checks that AsyncRwLock lets readers share, serves its queue in order, recovers from a cancelled
 * writer and keeps writers apart from readers on other threads. The single-threaded tests start
 * take() coroutines that leave their guard in a Holder, so the lock stays held after the coroutine
 * has ended, until the test calls release(). The log shows the order in which the lock was
 * granted, and run_idle() lets the grants happen before it is read.
 */
#include "core/async_rwlock.hpp"

#include "core/runtime.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace palv {
namespace {

using test::run_idle;
using test::start;

// Takes the lock in the given mode, records "<name>+", holds it until `release` is notified
// through the returned guard slot, so the test controls the order of releases.
struct Holder {
  std::optional<AsyncRwLock::ReadGuard> read;
  std::optional<AsyncRwLock::WriteGuard> write;
  // A take() fills one of the two slots; resetting the empty one does nothing, so the caller need
  // not know the mode.
  void release() {
    read.reset();
    write.reset();
  }
};

// The name is logged after the lock was obtained. A cancelled wait throws at co_await, so it
// leaves neither a guard nor a log entry. The lock, log and holder are held by reference and must
// outlive the coroutine.
asio::awaitable<void> take(AsyncRwLock& lock, bool exclusive, std::string name,
                           std::vector<std::string>& log, Holder& holder) {
  if (exclusive) {
    holder.write.emplace(co_await lock.write());
  } else {
    holder.read.emplace(co_await lock.read());
  }
  log.push_back(name);
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;
  Holder r1, r2, w, r3;
  start(io, take(lock, false, "r1", log, r1));
  start(io, take(lock, false, "r2", log, r2));
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));

  start(io, take(lock, true, "w", log, w));
  start(io, take(lock, false, "r3", log, r3));
  run_idle(io);
  EXPECT_EQ(log.size(), 2u) << "the writer waits for readers, r3 waits behind the writer";
  // Readers hold the lock, yet a new one is refused because a writer is waiting; otherwise a
  // steady flow of readers could starve it.
  EXPECT_FALSE(lock.try_read());

  // One reader leaving is not enough: the writer needs r2 to go as well.
  r1.release();
  run_idle(io);
  EXPECT_EQ(log.size(), 2u);
  r2.release();
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w"}));
  EXPECT_FALSE(lock.try_read());
  w.release();
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w", "r3"}));
}

// The queue is a, b, c, d, e with c and e as writers. The neighbours a and b enter together, but d
// may not join them because c arrived before it.
TEST(AsyncRwLock, ReleaseServesTheQueueInOrderByGroups) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  Holder a, b, c, d, e;
  start(io, take(lock, false, "a", log, a));
  start(io, take(lock, false, "b", log, b));
  start(io, take(lock, true, "c", log, c));
  start(io, take(lock, false, "d", log, d));
  start(io, take(lock, true, "e", log, e));
  run_idle(io);
  ASSERT_TRUE(log.empty());

  held.reset();
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  a.release();
  b.release();
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  c.release();
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));
  d.release();
  run_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  e.release();
  // Succeeds only if the last release left nothing held or queued.
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;
  // This guard is kept until the end, so r can get in only by sharing with it once the writer is
  // gone.
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  Holder w, r;
  asio::cancellation_signal signal;
  auto writer = start(io, take(lock, true, "w", log, w), &signal);
  start(io, take(lock, false, "r", log, r));
  run_idle(io);
  EXPECT_TRUE(log.empty());

  test::cancel(signal);
  run_idle(io);
  EXPECT_TRUE(writer->aborted());
  EXPECT_EQ(log, std::vector<std::string>{"r"}) << "the reader must not wait for a gone writer";
  r.release();
  reader.reset();
  EXPECT_TRUE(lock.try_write());
}

// Unlike the test before, the writer already owns the lock when it is cancelled, so it must
// release it and not just leave the queue.
TEST(AsyncRwLock, WriterHandedTheLockButCancelledPassesItOn) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;
  auto reader = lock.try_read();
  Holder w, r;
  asio::cancellation_signal signal;
  auto writer = start(io, take(lock, true, "w", log, w), &signal);
  start(io, take(lock, false, "r", log, r));
  run_idle(io);
  reader.reset();  // hands the lock to the writer, which has not resumed yet
  test::cancel(signal);
  run_idle(io);
  EXPECT_TRUE(writer->aborted());
  EXPECT_EQ(log, std::vector<std::string>{"r"});
}

// Writers keep two counters equal; readers on other threads must never see them differ.
TEST(AsyncRwLock, ReadersNeverSeeAHalfWrittenStateAcrossThreads) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  AsyncRwLock lock;
  long first = 0, second = 0;  // guarded by lock
  std::atomic<bool> torn{false};
  std::atomic<int> finished{0};
  constexpr int tasks = 32;
  std::promise<void> all_done;
  for (int t = 0; t < tasks; ++t) {
    // Picks t = 0, 4, up to 28, which makes 8 writers and 24 readers. The lambda copies the flag
    // because this local ends with the loop pass.
    const bool writer = t % 4 == 0;
    asio::co_spawn(
        runtime.executor(),
        [&, writer]() -> asio::awaitable<void> {
          for (int i = 0; i < 300; ++i) {
            if (writer) {
              auto g = co_await lock.write();
              ++first;
              ++second;
            } else {
              auto g = co_await lock.read();
              // The writer's two increments are separate steps, so a reader let in between them
              // would see the values differ.
              if (first != second) torn = true;
            }
          }
          if (finished.fetch_add(1) + 1 == tasks) all_done.set_value();
        },
        asio::detached);
  }
  auto f = all_done.get_future();
  // The future also orders the writers' work before the plain reads of first below.
  ASSERT_TRUE(test::ready_within(f));
  EXPECT_FALSE(torn);
  // 8 writers with 300 rounds each make 2400.
  EXPECT_EQ(first, 8 * 300);
}

}  // namespace
}  // namespace palv
