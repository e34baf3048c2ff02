/*
 * Exercises a channel that carries one value, through its sender, its receiver and its expiry
 * handle. Most tests run on a private io_context in one thread: start() launches a receiving
 * coroutine, run_idle() lets it get as far as it can, and the test then acts on the other end and
 * runs the context again. The outcome lands in an optional, so an empty optional means the receive
 * is still waiting. The order of sending, waiting, dropping, cancelling and expiring is what
 * varies between cases. Two tests use real threads, one to wake a receiver and one to race a send
 * against an expiry.
 */
#include "core/oneshot.hpp"

#include "core/runtime.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace palv {
namespace {

using test::run_idle;
using test::start;

using Reply = Result<std::string, OneshotError>;

// Both arguments are references held across the wait, so the receiver and the optional must
// outlive the coroutine.
asio::awaitable<void> receive_into(OneshotReceiver<std::string>& rx, std::optional<Reply>& out) {
  out.emplace(co_await rx.receive());
}

TEST(Oneshot, SendThenReceiveDeliversTheValue) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<Reply> got;
  start(io, receive_into(rx, got));
  run_idle(io);
  EXPECT_FALSE(got) << "waits for the value";
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("pong"));
  // Refused although the first value has not been picked up yet: the receiver runs again only in
  // the run_idle() below.
  EXPECT_FALSE(tx.send("again")) << "one value only";
  run_idle(io);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), "pong");
}

// send_now() runs a receiver waiting on the sender's own thread before it returns; send()
// leaves it to run after the sender's handler.
TEST(Oneshot, SendNowRunsTheReceiverInsideTheCall) {
  for (const bool now : {true, false}) {
    SCOPED_TRACE(now ? "send_now" : "send");
    asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    std::optional<Reply> got;
    start(io, receive_into(rx, got));
    run_idle(io);
    // Starts as the opposite of the expected answer, so the check below also fails if the posted
    // handler never runs.
    bool received_inside = !now;
    // Posting puts the send on the thread that runs the receiver's io_context, which is the
    // condition for send_now() to run the receiver in place.
    asio::post(io, [&, &tx = tx] {
      ASSERT_TRUE(now ? tx.send_now("pong") : tx.send("pong"));
      // Read before the handler returns. With send() the receiver is at most queued here, so the
      // optional is still empty.
      received_inside = got.has_value();
    });
    run_idle(io);
    EXPECT_EQ(received_inside, now);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(got->value(), "pong");
  }
}

TEST(Oneshot, ClosedCases) {
  struct Case {
    const char* name;
    bool send_first;    // sender sends before it is dropped
    bool park_first;    // receiver waits before the sender side acts
    // Set when the receive must succeed. When it is nullopt, the receive must fail with the error
    // below.
    std::optional<std::string> value;
    // Not looked at in the rows that expect a value, which is why they leave it as {}.
    OneshotError error;
  };
  const Case cases[] = {
      {"sender dropped while the receiver waits", false, true, std::nullopt,
       OneshotError::sender_dropped},
      {"sender dropped before the receiver waits", false, false, std::nullopt,
       OneshotError::sender_dropped},
      {"value sent, then sender dropped, receiver waiting", true, true, "v", {}},
      {"value sent, then sender dropped, receiver comes later", true, false, "v", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    std::optional<Reply> got;
    if (c.park_first) {
      start(io, receive_into(rx, got));
      run_idle(io);
    }
    {
      // tx itself lives until the end of the iteration, so the sender is moved into this block to
      // be destroyed at its closing brace.
      OneshotSender<std::string> sender = std::move(tx);
      if (c.send_first) {
        EXPECT_TRUE(sender.send("v"));
      }
    }
    if (!c.park_first) start(io, receive_into(rx, got));
    run_idle(io);
    ASSERT_TRUE(got);
    if (c.value) {
      ASSERT_TRUE(got->ok());
      EXPECT_EQ(got->value(), *c.value);
      // With the value gone and no sender left, a further try reports sender_dropped, not empty,
      // since nothing can arrive any more.
      auto again = rx.try_receive();
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error(), OneshotError::sender_dropped) << "taken once";
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error(), c.error);
    }
  }
}

TEST(Oneshot, DroppedReceiverClosesTheSender) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  bool saw_closed = false;
  start(io, [&tx, &saw_closed]() -> asio::awaitable<void> {
    // Stays suspended while the receiver exists; destroying the receiver is what completes it.
    co_await tx.closed();
    saw_closed = true;
  });
  run_idle(io);
  EXPECT_FALSE(saw_closed);
  { auto gone = std::move(rx); }
  run_idle(io);
  EXPECT_TRUE(saw_closed);
  EXPECT_TRUE(tx.is_closed());
  auto value = std::make_shared<int>(7);
  // The weak pointer does not keep the int alive. After the move into send() it expires only if
  // the refused value is destroyed and not stored in the channel.
  std::weak_ptr<int> watch = value;
  EXPECT_FALSE(tx.send(std::move(value)));
  EXPECT_TRUE(watch.expired()) << "a value nobody can receive is dropped";
}

TEST(Oneshot, ValueSentToADroppedReceiverAfterSendIsReleased) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  // Accepted because the receiver still exists, so the value now sits in the channel. Dropping the
  // receiver must release it even though the sender is still alive.
  EXPECT_TRUE(tx.send(std::move(value)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Oneshot, CancelledReceiveReportsCancelledAndKeepsTheReceiverUsable) {
  struct Case {
    const char* name;
    bool value_arrives_before_cancel;  // the value reaches the waiter before it is cancelled
  };
  for (const Case& c : {Case{"cancelled while waiting", false},
                        Case{"value arrived, cancelled before resuming", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    std::optional<Reply> got;
    asio::cancellation_signal signal;
    start(io, receive_into(rx, got), &signal);
    run_idle(io);
    if (c.value_arrives_before_cancel) {
      // The context is not run between this send and the cancel, so the waiter has been given its
      // value but has not resumed when the cancellation reaches it.
      EXPECT_TRUE(tx.send("late"));
    }
    test::cancel(signal);
    run_idle(io);
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ok());
    // Both cases report cancelled, even the one where the value came first; the value must then
    // still be there for a later receive.
    EXPECT_EQ(got->error(), OneshotError::cancelled);
    EXPECT_FALSE(tx.is_closed()) << "the receiver still exists";
    if (!c.value_arrives_before_cancel) {
      EXPECT_TRUE(tx.send("late"));
    }
    auto later = rx.try_receive();
    ASSERT_TRUE(later.ok()) << "the value is not lost to the cancelled wait";
    EXPECT_EQ(later.value(), "late");
  }
}

TEST(Oneshot, TryReceiveBeforeAnything) {
  auto [tx, rx] = make_oneshot<int>();
  // A live sender that has sent nothing gives empty, which tells the caller to try again; a
  // default-made receiver has no sender and gives sender_dropped.
  auto r = rx.try_receive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), OneshotError::empty);
  OneshotReceiver<int> empty;
  EXPECT_EQ(empty.try_receive().error(), OneshotError::sender_dropped);
  OneshotSender<int> no_channel;
  EXPECT_TRUE(no_channel.is_closed());
  EXPECT_FALSE(no_channel.send(1));
}

TEST(Oneshot, SendFromAnotherThreadWakesTheReceiver) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_oneshot<int>();
  std::promise<Result<int, OneshotError>> result;
  asio::co_spawn(
      runtime.executor(),
      [&rx = rx, &result]() -> asio::awaitable<void> { result.set_value(co_await rx.receive()); },
      asio::detached);
  // The thread owns the sender, so it is destroyed soon after the send. The value has to survive
  // that, whether or not the receiver has begun to wait.
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(42) || tx.is_closed()); });
  sender.join();
  auto f = result.get_future();
  ASSERT_TRUE(test::ready_within(f));
  auto r = f.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 42);
}

TEST(Oneshot, ExpiryCases) {
  struct Case {
    const char* name;
    bool park_first;   // the receiver waits before the expiry
    bool send_first;   // a value was sent before the expiry
    bool expire_wins;  // expire() reports that it expired the receiver
  };
  const Case cases[] = {
      {"waiting receiver, nothing sent", true, false, true},
      {"receiver not waiting yet, nothing sent", false, false, true},
      {"value sent, receiver waiting", true, true, false},
      {"value sent, receiver not waiting yet", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    std::optional<Reply> got;
    if (c.park_first) {
      start(io, receive_into(rx, got));
      run_idle(io);
    }
    if (c.send_first) {
      EXPECT_TRUE(tx.send("v"));
    }
    // When a value was sent to a waiting receiver, the context has not run since, so the receiver
    // has not resumed yet. The value still wins, because it was in the channel before the expiry.
    EXPECT_EQ(rx.expiry().expire(), c.expire_wins);
    EXPECT_FALSE(rx.expiry().expire()) << "a second expiry changes nothing";
    // A receive that starts after the expiry must end at once with the stored outcome, just like
    // one that was already waiting.
    if (!c.park_first) start(io, receive_into(rx, got));
    run_idle(io);
    ASSERT_TRUE(got);
    if (c.expire_wins) {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error(), OneshotError::expired);
      EXPECT_TRUE(tx.is_closed()) << "the sender sees an expired receiver as gone";
      EXPECT_FALSE(tx.send("late")) << "a late value is refused";
    } else {
      ASSERT_TRUE(got->ok());
      EXPECT_EQ(got->value(), "v");
    }
  }
}

TEST(Oneshot, ExpiryOfADroppedReceiverDoesNothing) {
  auto [tx, rx] = make_oneshot<int>();
  // Taken while the receiver exists and used after it is gone, so expire() has to cope with a
  // missing receiver and report false.
  OneshotExpiry<int> expiry = rx.expiry();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(expiry.expire());
  EXPECT_FALSE(OneshotExpiry<int>().expire());
}

// The value and the expiry race from two threads: exactly one of them wins, and the receiver
// sees the winner.
TEST(Oneshot, SendRacingExpiryEndsExactlyOnce) {
  // The interleaving differs from run to run, so the race is repeated to reach both outcomes and
  // the narrow window between them.
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    OneshotExpiry<int> expiry = rx.expiry();
    std::promise<void> go;
    // Each thread gets its own copy of the shared future and blocks on it, so neither starts its
    // call before set_value() releases them together.
    std::shared_future<void> start_line = go.get_future().share();
    // Plain bools are enough: each is written by one thread and read only after that thread is
    // joined.
    bool sent = false, expired = false;
    std::thread sender([&, start_line] {
      start_line.wait();
      sent = tx.send(7);
    });
    std::thread timer([&, start_line] {
      start_line.wait();
      expired = expiry.expire();
    });
    go.set_value();
    sender.join();
    timer.join();
    // Fails when both calls claim success and also when neither does.
    ASSERT_NE(sent, expired) << "round " << round;
    auto got = rx.try_receive();
    if (sent) {
      ASSERT_TRUE(got.ok());
    } else {
      ASSERT_EQ(got.error(), OneshotError::expired);
    }
  }
}

}  // namespace
}  // namespace palv
