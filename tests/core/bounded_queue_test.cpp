/*
 * Exercises a bounded queue used by coroutines and plain threads: room, order, closing,
 * cancellation, readiness and hand-over between threads. Most tests start coroutines on a local
 * io_context, and each stores its result in an optional that the test owns. run_idle lets them run
 * until they finish or park, so an optional still empty afterwards means the operation is waiting.
 * A plain try_send, try_receive, close or cancel made by the test reaches a parked coroutine only
 * when the context runs again. The cancellation and race tests use that gap to put two events in a
 * chosen order.
 */
#include "core/bounded_queue.hpp"

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "async_test_support.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace palv {
namespace {

using test::run_idle;
using test::start;

using SendResult = Result<void, SendError<int>>;
using ReceiveResult = Result<int, QueueError>;

// Holds references to the queue and the result slot, so both must outlive the coroutine. The slot
// is filled on success and on failure alike; it stays empty only while the send has not ended.
asio::awaitable<void> send_into(BoundedQueue<int>& q, int value, std::optional<SendResult>& out) {
  out.emplace(co_await q.send(value));
}

asio::awaitable<void> receive_into(BoundedQueue<int>& q, std::optional<ReceiveResult>& out) {
  out.emplace(co_await q.receive());
}

// Stops at the first failed try_receive, whether the queue is empty or closed, and discards that
// error. It consumes the items, so a second call on an untouched queue returns nothing.
std::vector<int> drain(BoundedQueue<int>& q) {
  std::vector<int> items;
  for (auto r = q.try_receive(); r.ok(); r = q.try_receive()) items.push_back(r.value());
  return items;
}

// With capacity 2, the sends of 1 and 2 finish while 3 and 4 park in that order. Each later
// receive lets exactly one of them through.
TEST(BoundedQueue, SendWaitsForRoomAndKeepsOrder) {
  asio::io_context io;
  BoundedQueue<int> q(2);
  std::optional<SendResult> s1, s2, s3, s4;
  start(io, send_into(q, 1, s1));
  start(io, send_into(q, 2, s2));
  start(io, send_into(q, 3, s3));
  start(io, send_into(q, 4, s4));
  run_idle(io);
  EXPECT_TRUE(s1 && s1->ok());
  EXPECT_TRUE(s2 && s2->ok());
  EXPECT_FALSE(s3) << "the third send waits while the queue is full";
  EXPECT_EQ(q.size(), 2u);
  // A refused send returns its value inside the error, so a caller with a move-only or costly item
  // does not lose it.
  auto full = q.try_send(9);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().reason(), QueueError::full);
  EXPECT_EQ(full.error().value(), 9);

  // The freed slot belongs to the parked send of 3 from this moment, although that coroutine has
  // not resumed yet. Without such a reservation the try_send on the next line would overtake it.
  EXPECT_EQ(q.try_receive().value(), 1);
  EXPECT_FALSE(q.try_send(9).ok()) << "room made goes to the waiting sender, not a newcomer";
  run_idle(io);
  EXPECT_TRUE(s3 && s3->ok());
  EXPECT_FALSE(s4);
  EXPECT_EQ(q.try_receive().value(), 2);
  run_idle(io);
  EXPECT_TRUE(s4 && s4->ok());
  // 1 and 2 were taken above. What is left shows that 3 went in before 4 and that neither attempt
  // to send 9 left anything behind.
  EXPECT_EQ(drain(q), (std::vector<int>{3, 4}));
}

// The queue of capacity 1 is filled with 1, then the sends of 2 and 3 park behind it. The send of
// 2 is cancelled just before or just after room appears. Both orders must end the same way: 2
// comes back in the error and 3 takes the slot.
TEST(BoundedQueue, CancelledSendLeavesNothingQueuedAndGivesTheValueBack) {
  struct Case {
    const char* name;
    bool room_before_cancel;  // room was promised to the sender before it was cancelled
  };
  for (const Case& c : {Case{"cancelled while waiting for room", false},
                        Case{"room promised, cancelled before resuming", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.try_send(1).ok());
    std::optional<SendResult> cancelled, next;
    asio::cancellation_signal signal;
    // Only this send is tied to the signal. It starts first, so it is at the head of the line when
    // room appears.
    start(io, send_into(q, 2, cancelled), &signal);
    start(io, send_into(q, 3, next));
    run_idle(io);
    // The context must not run between this receive and the cancel below. Running it would let the
    // send of 2 finish, and the case of promised room would no longer be tested.
    if (c.room_before_cancel) {
      EXPECT_EQ(q.try_receive().value(), 1);
    }
    test::cancel(signal);
    if (!c.room_before_cancel) {
      EXPECT_EQ(q.try_receive().value(), 1);
    }
    run_idle(io);

    ASSERT_TRUE(cancelled);
    ASSERT_FALSE(cancelled->ok());
    EXPECT_EQ(cancelled->error().reason(), QueueError::cancelled);
    EXPECT_EQ(cancelled->error().value(), 2);
    ASSERT_TRUE(next && next->ok()) << "the room passes to the next sender";
    // Item 1 was received above, so a lone 3 proves that the cancelled 2 never entered the queue.
    EXPECT_EQ(drain(q), std::vector<int>{3});
  }
}

TEST(BoundedQueue, CloseFromTheSenderSideLetsReceiversDrain) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(4);
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(tx.try_send(2).ok());
  {
    // The moved-from tx no longer counts as a sender, so the queue closes when this local dies at
    // the end of the block, not at the end of the test.
    auto last = std::move(tx);  // the last sender goes: the queue closes
  }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(rx.try_receive().value(), 2);
  // The closed error appears only once both queued items are out; until then a closed queue keeps
  // delivering.
  auto r = rx.try_receive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), QueueError::closed);
}

TEST(BoundedQueue, CloseWakesParkedReceiversAndWatchers) {
  asio::io_context io;
  BoundedQueue<int> q(4);
  std::optional<ReceiveResult> got;
  std::optional<bool> ready;
  start(io, receive_into(q, got));
  start(io, [&]() -> asio::awaitable<void> { ready = co_await q.wait_ready(); });
  run_idle(io);
  EXPECT_FALSE(got);
  q.close();
  run_idle(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), QueueError::closed);
  // Comparing with a filled optional separates a watcher that ended with false from one that is
  // still parked, whose optional would be empty.
  EXPECT_EQ(ready, std::optional<bool>(false));
}

// Shared pointers as items make ownership visible: the weak pointer expires when the queue
// destroys the item it holds, and the pending send must hand its own pointer back.
TEST(BoundedQueue, CloseFromTheReceiverSideFailsSendersWithTheirValues) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_watch = queued;
  ASSERT_TRUE(tx.try_send(std::move(queued)).ok());
  std::optional<Result<void, SendError<std::shared_ptr<int>>>> pending;
  // The init-capture gives the lambda an ordinary reference to the structured binding, which not
  // every compiler lets a lambda capture by its plain name. A copy of tx would add another sender.
  start(io, [&tx = tx, &pending]() -> asio::awaitable<void> {
    pending.emplace(co_await tx.send(std::make_shared<int>(2)));
  });
  run_idle(io);
  EXPECT_FALSE(pending);

  { auto gone = std::move(rx); }
  run_idle(io);
  ASSERT_TRUE(pending);
  ASSERT_FALSE(pending->ok());
  EXPECT_EQ(pending->error().reason(), QueueError::closed);
  // Checked before the dereference below: a null pointer here would mean the failed send had lost
  // its item.
  ASSERT_TRUE(pending->error().value());
  EXPECT_EQ(*pending->error().value(), 2) << "the value comes back";
  EXPECT_TRUE(queued_watch.expired()) << "items left in the queue are dropped with the receiver";
  EXPECT_TRUE(tx.is_closed());
  auto later = tx.try_send(std::make_shared<int>(3));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().reason(), QueueError::closed);
}

// One item wakes both watchers and is still queued afterwards. A parked receiver would have taken
// it, so at most one of two receivers could have finished.
TEST(BoundedQueue, WaitReadyConsumesNothing) {
  asio::io_context io;
  BoundedQueue<int> q(2);
  std::vector<bool> readies;
  auto watcher = [&]() -> asio::awaitable<void> { readies.push_back(co_await q.wait_ready()); };
  start(io, watcher);
  start(io, watcher);
  run_idle(io);
  EXPECT_TRUE(readies.empty());
  ASSERT_TRUE(q.try_send(5).ok());
  run_idle(io);
  EXPECT_EQ(readies, (std::vector<bool>{true, true}));
  EXPECT_EQ(q.size(), 1u);
  start(io, watcher);  // an item is there: at once
  run_idle(io);
  EXPECT_EQ(readies.size(), 3u);
  EXPECT_EQ(q.try_receive().value(), 5);
  q.close();
  start(io, watcher);
  run_idle(io);
  // The earlier entries are all true, so a false at the back also proves that the last watcher ran
  // and did not stay parked on the closed, empty queue.
  EXPECT_EQ(readies.back(), false);
}

// The doorbell: rung once by whatever next makes the queue ready, on that thread, and
// refused while the queue is ready already.
TEST(BoundedQueue, RingWhenReadyRingsOnceOnTheThreadThatMadeTheQueueReady) {
  BoundedQueue<int> q(4);
  int rings = 0;
  std::thread::id rung_on;
  auto ring = [&] {
    ++rings;
    rung_on = std::this_thread::get_id();
  };
  // The returned handle is a temporary that dies with this statement, yet the doorbell rings
  // later. Dropping a handle therefore does not withdraw the doorbell; that takes an explicit
  // withdraw().
  ASSERT_TRUE(q.ring_when_ready(ring));
  EXPECT_EQ(rings, 0);
  // Joining the thread before the checks orders its writes to rings and rung_on before the reads
  // here, so the callback needs no lock.
  std::thread([&] { ASSERT_TRUE(q.try_send(1).ok()); }).join();
  EXPECT_EQ(rings, 1);
  EXPECT_NE(rung_on, std::this_thread::get_id());
  ASSERT_TRUE(q.try_send(2).ok());
  EXPECT_EQ(rings, 1) << "a doorbell rings once";
  EXPECT_FALSE(q.ring_when_ready(ring)) << "items are queued: nothing to wait for";
  EXPECT_EQ(drain(q), (std::vector<int>{1, 2}));

  // Arming the same callable twice makes two separate doorbells, so closing takes the count from 1
  // to 3.
  ASSERT_TRUE(q.ring_when_ready(ring));
  ASSERT_TRUE(q.ring_when_ready(ring));
  q.close();
  EXPECT_EQ(rings, 3) << "closing rings every doorbell";
  EXPECT_FALSE(q.ring_when_ready(ring));

  {
    BoundedQueue<int> gone(1);
    ASSERT_TRUE(gone.ring_when_ready(ring));
  }
  EXPECT_EQ(rings, 4) << "a queue that goes rings its doorbells";
}

// A withdrawn doorbell leaves the queue at once, with what its callback holds, and never rings;
// withdrawing one that has rung, or one that was refused, does nothing.
TEST(BoundedQueue, AWithdrawnDoorbellLeavesTheQueueUnrung) {
  BoundedQueue<int> q(4);
  int rings = 0;
  // The callback holds a copy of this pointer. Once held is reset below, the queue's stored
  // callback is the sole owner, so watch expires exactly when that callback is destroyed.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto bell = q.ring_when_ready([&rings, held] { ++rings; });
  held.reset();
  ASSERT_TRUE(bell);
  EXPECT_FALSE(watch.expired());
  bell.withdraw();
  EXPECT_TRUE(watch.expired()) << "the withdrawn doorbell's callback is gone";
  ASSERT_TRUE(q.try_send(1).ok());
  EXPECT_EQ(rings, 0);
  bell.withdraw();

  auto refused = q.ring_when_ready([&rings] { ++rings; });
  EXPECT_FALSE(refused);
  refused.withdraw();
  // Emptying the queue is needed for the next step as well: with an item left, the next doorbell
  // would be refused like the last one.
  EXPECT_EQ(drain(q), (std::vector<int>{1}));

  auto rung = q.ring_when_ready([&rings] { ++rings; });
  ASSERT_TRUE(q.try_send(2).ok());
  EXPECT_EQ(rings, 1);
  rung.withdraw();
  // Closing rings the doorbells that are still armed. This one was used up by the send of 2, so
  // the count stays at 1.
  q.close();
  EXPECT_EQ(rings, 1);
}

TEST(BoundedQueue, ClosedQueueStillYieldsItsItemsToWaitReadyAndReceive) {
  asio::io_context io;
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.try_send(1).ok());
  q.close();
  std::optional<bool> ready;
  std::optional<ReceiveResult> got;
  // The watcher starts before the receiver so that it sees the item. In the other order it would
  // find the queue closed and empty and get false.
  start(io, [&]() -> asio::awaitable<void> { ready = co_await q.wait_ready(); });
  start(io, receive_into(q, got));
  run_idle(io);
  EXPECT_EQ(ready, std::optional<bool>(true));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), 1);
  // The only item is gone, so there is room, and the refusal comes from the closing alone.
  auto sent = q.try_send(2);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().reason(), QueueError::closed);
}

// Two receivers park and only the first is tied to the signal. Whether the item arrives before or
// after the cancel, the first must report cancelled and the second must get 7.
TEST(BoundedQueue, CancelledReceiverNeverSwallowsAnItem) {
  struct Case {
    const char* name;
    bool item_before_cancel;  // the item woke the receiver before it was cancelled
  };
  for (const Case& c : {Case{"cancelled while waiting", false},
                        Case{"woken for an item, cancelled before resuming", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    BoundedQueue<int> q(2);
    std::optional<ReceiveResult> cancelled, other;
    asio::cancellation_signal signal;
    start(io, receive_into(q, cancelled), &signal);
    start(io, receive_into(q, other));
    run_idle(io);
    // The context does not run between this send and the cancel, so the first receiver has been
    // woken but has not resumed. It must pass the wake-up on, or the second would sleep beside a
    // queued item.
    if (c.item_before_cancel) {
      ASSERT_TRUE(q.try_send(7).ok());
    }
    test::cancel(signal);
    if (!c.item_before_cancel) {
      ASSERT_TRUE(q.try_send(7).ok());
    }
    run_idle(io);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->error(), QueueError::cancelled);
    ASSERT_TRUE(other && other->ok()) << "the item goes to the other receiver";
    EXPECT_EQ(other->value(), 7);
  }
}

// The race the actor runs: a queue receive against a timer, where the timer wins while an item
// is on its way to the receive. The item must stay queued.
TEST(BoundedQueue, ReceiveLosingARaceLeavesTheItemQueued) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  ManualClock clock;
  BoundedQueue<int> q(2);
  // Index 0 is the receive and index 1 the timer, whose void result becomes a monostate.
  std::optional<std::variant<ReceiveResult, std::monostate>> raced;
  start(io, [&]() -> asio::awaitable<void> {
    // The || operator cancels the losing branch and waits for it to end before it yields a result.
    // Once raced is filled, the receive can no longer take an item.
    raced.emplace(co_await (q.receive() || clock.sleep_for(std::chrono::seconds(1))));
  });
  run_idle(io);
  ASSERT_FALSE(raced);
  clock.advance(std::chrono::seconds(1));  // the timer branch completes first
  ASSERT_TRUE(q.try_send(3).ok());         // and the item reaches the receive branch
  run_idle(io);
  ASSERT_TRUE(raced);
  // On one thread the timer's completion runs first, so the timer wins the race.
  ASSERT_EQ(raced->index(), 1u);
  EXPECT_EQ(drain(q), std::vector<int>{3}) << "the losing receive must not consume the item";
}

TEST(BoundedQueue, TryOperationsReportTheirState) {
  BoundedQueue<int> q(0);  // taken as capacity 1
  EXPECT_EQ(q.capacity(), 1u);
  EXPECT_EQ(q.try_receive().error(), QueueError::empty);
  EXPECT_TRUE(q.try_send(1).ok());
  EXPECT_EQ(q.try_send(2).error().reason(), QueueError::full);
  q.close();
  EXPECT_TRUE(q.is_closed());
  // The queue is still full here as well as closed, and closed is the reason reported. A sender
  // told full might retry for room that it could never use.
  EXPECT_EQ(q.try_send(3).error().reason(), QueueError::closed);
  EXPECT_EQ(q.try_receive().value(), 1);
  EXPECT_EQ(q.try_receive().error(), QueueError::closed);
}

// try_send_now() runs a receiver parked on the sender's own thread before it returns;
// try_send() and a sender on another thread leave it to run after the sender's handler.
TEST(BoundedQueue, TrySendNowRunsTheReceiverInsideTheCallOnItsOwnThread) {
  asio::io_context io;
  BoundedQueue<int> q(4);
  std::optional<ReceiveResult> got;
  // Parks a receiver, sends 7 from a handler on the receiver's own context, and notes whether the
  // receiver had finished by the time the send returned.
  auto receive_then_check = [&](auto send, bool runs_inside) {
    got.reset();
    start(io, receive_into(q, got));
    run_idle(io);
    // Starts as true so that a false can only come from the handler having run.
    bool received_inside = true;
    asio::post(io, [&] {
      ASSERT_TRUE(send(7).ok());
      received_inside = got.has_value();
    });
    run_idle(io);
    EXPECT_EQ(received_inside, runs_inside);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value(), 7);
  };
  receive_then_check([&](int v) { return q.try_send_now(v); }, true);
  receive_then_check([&](int v) { return q.try_send(v); }, false);

  got.reset();
  start(io, receive_into(q, got));
  run_idle(io);
  bool received_inside = true;
  // Nothing runs the context while this thread sends, so the receiver can finish only in the
  // run_idle after the join. The join also makes the plain bool readable here.
  std::thread([&] {
    ASSERT_TRUE(q.try_send_now(8).ok());
    received_inside = got.has_value();
  }).join();
  EXPECT_FALSE(received_inside) << "another thread's receiver runs on its own thread";
  run_idle(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), 8);
}

// Producers on several threads through a small queue: every item arrives once, and each
// producer's items arrive in the order it sent them.
TEST(BoundedQueue, ManyProducersOneConsumerAcrossThreads) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  constexpr int producers = 8;
  constexpr int per_producer = 500;
  // Eight producers share four slots, so senders have to wait for room.
  auto [tx, rx] = make_bounded_queue<std::pair<int, int>>(4);
  std::promise<std::map<int, std::vector<int>>> received;
  asio::co_spawn(
      runtime.executor(),
      [&rx = rx, &received]() -> asio::awaitable<void> {
        std::map<int, std::vector<int>> by_producer;
        for (;;) {
          auto item = co_await rx.receive();
          // The loop has no item count to stop at. It ends on the closed error, which comes after
          // the last sender copy is gone and the queue is drained.
          if (!item.ok()) break;
          by_producer[item.value().first].push_back(item.value().second);
        }
        received.set_value(std::move(by_producer));
      },
      asio::detached);
  for (int p = 0; p < producers; ++p) {
    asio::co_spawn(
        runtime.executor(),
        [sender = tx, p]() -> asio::awaitable<void> {
          for (int i = 0; i < per_producer; ++i) {
            auto sent = co_await sender.send({p, i});
            if (!sent.ok()) co_return;
          }
        },
        asio::detached);
  }
  { auto drop = std::move(tx); }  // producers hold the remaining copies
  auto f = received.get_future();
  ASSERT_TRUE(test::ready_within(f));
  auto by_producer = f.get();
  ASSERT_EQ(by_producer.size(), static_cast<std::size_t>(producers));
  for (const auto& [p, items] : by_producer) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(per_producer)) << "producer " << p;
    // Exactly 500 items with item i at position i rules out loss, duplicates and reordering within
    // a producer.
    for (int i = 0; i < per_producer; ++i) ASSERT_EQ(items[i], i) << "producer " << p;
  }
}

}  // namespace
}  // namespace palv
