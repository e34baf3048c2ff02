#include "gateway/events.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

namespace palv::gateway {
namespace {

using detail::EventBatcher;

std::string item(std::size_t bytes) {  // "[" + filler: `bytes` long in all
  return "[" + std::string(bytes - 1, 'x');
}

TEST(EventText, FormatIsFixedAndCompact) {
  std::string out;
  format_gw_event(GwEvent{"p2p:ab", "event", nlohmann::json{{"z", 1}, {"a", "é\n"}}}, out);
  EXPECT_EQ(out, R"({"host_id":"p2p:ab","method":"event","params":{"a":"é\n","z":1}})");
}

TEST(EventBatcher, FlushThresholdIsExactly256KiB) {
  struct Case {
    std::vector<std::size_t> items;  // bracketed lengths; joined they lose nothing: "[a" + ",b"
    bool flush_now_on_last;
  };
  const Case cases[] = {
      {{262'144}, true},
      {{262'143}, false},
      {{300'000}, true},
      {{100'000, 162'144}, true},   // 100000 + "," + 162143 = 262144
      {{100'000, 162'143}, false},  // one byte less waits for the timer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.back());
    EventBatcher b;
    EventBatcher::Push p;
    for (std::size_t i = 0; i < c.items.size(); ++i) p = b.push(item(c.items[i]));
    EXPECT_EQ(p.flush_now, c.flush_now_on_last);
    if (p.flush_now) {
      auto f = b.flush(true);
      ASSERT_EQ(f.batches.size(), 1u);
      EXPECT_EQ(f.batches[0].size(), 262'144u + (c.items.size() == 1 ? c.items[0] - 262'144 : 0) + 1);
      EXPECT_EQ(f.batches[0].back(), ']');
    }
  }
}

TEST(EventBatcher, OneTimerPerBatchAndEmptyTimerSendsNothing) {
  EventBatcher b;
  EXPECT_TRUE(b.push("[1").start_timer);
  EXPECT_FALSE(b.push("[2").start_timer);
  auto f = b.flush(true);  // an at-once flush does not cancel the pending timer
  ASSERT_EQ(f.batches.size(), 1u);
  EXPECT_EQ(f.batches[0], "[1,2]");
  EXPECT_FALSE(b.push("[3").start_timer);
  EXPECT_EQ(b.timer_fired(true).batches, std::vector<std::string>{"[3]"});
  EXPECT_TRUE(b.timer_fired(true).batches.empty());
  EXPECT_TRUE(b.push("[4").start_timer);
}

TEST(EventBatcher, HeldEventsGoOutInOneArrayInOrder) {
  EventBatcher b;
  constexpr int n = 40;
  for (int i = 0; i < n; ++i) {
    std::string text = "[" + std::to_string(i) + std::string(20'000, '.');
    if (b.push(std::move(text)).flush_now) {
      EXPECT_TRUE(b.flush(false).batches.empty());
    }
  }
  EXPECT_TRUE(b.timer_fired(false).batches.empty());
  auto f = b.flush(true);
  ASSERT_EQ(f.batches.size(), 1u);
  int next = 0;
  for (const auto& batch : f.batches) {
    EXPECT_EQ(batch.front(), '[');
    EXPECT_EQ(batch.back(), ']');
    // Each batch holds whole events, numbered on from the previous batch.
    std::size_t pos = 1;
    while (pos < batch.size() - 1) {
      const std::size_t end = batch.find_first_of(",]", pos);
      EXPECT_EQ(std::stoi(batch.substr(pos, end - pos)), next++);
      pos = end + 1;
    }
  }
  EXPECT_EQ(next, n);
  EXPECT_EQ(b.held_bytes(), 0u);
}

TEST(EventBatcher, HoldCapDropsOnlyAboveExactly64MiB) {
  EventBatcher b;
  // 256 items of 262,144 bytes, each flushed (held) at once: 64 MiB exactly.
  for (int i = 0; i < 256; ++i) {
    auto p = b.push(item(262'144));
    ASSERT_TRUE(p.flush_now);
    EXPECT_EQ(b.flush(false).dropped, 0u);
  }
  // Each item after the first gives up its "[" for a ",": 256*262144 bytes held.
  EXPECT_EQ(b.held_bytes(), gw_events_hold_cap_bytes);
  EXPECT_EQ(b.timer_fired(false).dropped, 0u);
  b.push("[");  // one more byte, its ","
  auto f = b.flush(false);
  EXPECT_EQ(f.dropped, 257u);
  EXPECT_EQ(b.held_bytes(), 0u);
  EXPECT_EQ(b.count(), 0u);
  b.push("[a");
  EXPECT_EQ(b.flush(true).batches, std::vector<std::string>{"[a]"});
}

class RecordingChannel : public PageChannel {
 public:
  Status send_text(std::string json) override {
    std::unique_lock lock(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    texts_.push_back(std::move(json));
    cv_.notify_all();
    return {};
  }
  void set_open(bool open) {
    std::lock_guard lock(m_);
    open_ = open;
    cv_.notify_all();
  }
  // Until the sender has called send_text `n` times (it may be waiting inside the last).
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  std::size_t entered_ = 0;
  std::vector<std::string> texts_;
};

class GwEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(GwEventsTest, HeldEventsThenLiveOnesArriveInOrder) {
  auto events = GwEvents::create(io_.get_executor());
  auto sink = events->sink();
  emit_gateway_event(sink, "local", "gateway.connected", nlohmann::json{{"protocol", 1}});
  emit_gateway_event(sink, "local", "event", nullptr);
  auto channel = std::make_shared<RecordingChannel>();
  events->set_channel(channel);
  emit_gateway_event(sink, "local", "after", 3);
  auto texts = channel->wait_for(2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            R"([{"host_id":"local","method":"gateway.connected","params":{"protocol":1}},{"host_id":"local","method":"event","params":null}])");
  EXPECT_EQ(texts[1], R"([{"host_id":"local","method":"after","params":3}])");
}

TEST_F(GwEventsTest, BlockedChannelNeverBlocksPushers) {
  auto events = GwEvents::create(io_.get_executor());
  auto channel = std::make_shared<RecordingChannel>();
  channel->set_open(false);
  events->set_channel(channel);
  // A first at-once batch occupies the sender, which now waits inside the channel.
  events->push(item(262'144));
  // Pushers from another thread still finish, though the channel does not take anything.
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) events->emit(GwEvent{"local", "event", i});
    events->push(item(262'144));
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  channel->set_open(true);
  auto texts = channel->wait_for(2);
  ASSERT_GE(texts.size(), 2u);
  // Order is kept: the 1000 events, in push order, precede the second big item.
  std::string joined;
  for (std::size_t i = 1; i < texts.size(); ++i) joined += texts[i];
  int last = -1;
  std::size_t pos = 0;
  while ((pos = joined.find("\"params\":", pos)) != std::string::npos) {
    pos += 9;
    const int v = std::stoi(joined.substr(pos));
    EXPECT_EQ(v, last + 1);
    last = v;
  }
  EXPECT_EQ(last, 999);
}

TEST_F(GwEventsTest, ASlowPageGetsWhatFitsTheOutboxThenEverythingAgain) {
  // Room for four batches of 256 KiB (with their closing "]") in the outbox.
  constexpr std::size_t cap = 4 * 262'145;
  auto events = GwEvents::create(io_.get_executor(), cap);
  auto channel = std::make_shared<RecordingChannel>();
  channel->set_open(false);
  events->set_channel(channel);
  auto numbered = [](int n) { return "[" + std::to_string(n) + std::string(262'143 - std::to_string(n).size(), 'x'); };
  // The sender takes the first batch and waits inside the channel with it; sixteen more
  // at-once batches (4 MiB) come while the page takes nothing.
  events->push(numbered(0));
  ASSERT_TRUE(channel->wait_entered(1));
  for (int n = 1; n <= 16; ++n) events->push(numbered(n));
  channel->set_open(true);
  auto texts = channel->wait_for(5);
  // The one in the sender's hands, then the first four that fit the outbox, in order.
  ASSERT_GE(texts.size(), 5u);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(texts[n].substr(0, 1 + std::to_string(n).size()), "[" + std::to_string(n));
  // The rest were dropped: once the page has caught up, the next batch follows them.
  // Once it has, the page hears how many batches it missed; the next batch follows.
  texts = channel->wait_for(6);
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(texts[5], R"([{"host_id":"","method":"gateway.events_dropped","params":{"batches":12}}])");
  events->push(numbered(99));
  texts = channel->wait_for(7);
  ASSERT_GE(texts.size(), 7u);
  EXPECT_EQ(texts[6].substr(0, 3), "[99");
}

// A page channel that reports a text taken only when the test says so.
class PacedChannel : public PageChannel {
 public:
  Status send_text(std::string) override { return err("only paced sends here"); }
  Status send_text_then(std::string json, std::function<void()> taken) override {
    std::lock_guard lock(m_);
    texts_.push_back(std::move(json));
    taken_.push_back(std::move(taken));
    cv_.notify_all();
    return {};
  }
  // The page takes the oldest text it holds.
  void take_one() {
    std::function<void()> taken;
    {
      std::lock_guard lock(m_);
      taken = std::move(taken_.front());
      taken_.pop_front();
    }
    taken();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() >= n; });
    return texts_;
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return texts_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::deque<std::function<void()>> taken_;
};

TEST_F(GwEventsTest, ThePageHasOneBatchAtATimeAndTheOutboxCapDecidesTheRest) {
  constexpr std::size_t cap = 2 * 262'145;
  auto events = GwEvents::create(io_.get_executor(), cap);
  auto channel = std::make_shared<PacedChannel>();
  events->set_channel(channel);
  auto numbered = [](int n) { return "[" + std::to_string(n) + std::string(262'143 - std::to_string(n).size(), 'x'); };
  // Everything the sender would do has been done once the runtime has run a later handler.
  auto settled = [&] {
    std::promise<void> ran;
    asio::post(io_, [&] { ran.set_value(); });
    ran.get_future().wait();
  };
  events->push(numbered(0));
  ASSERT_EQ(channel->wait_for(1).size(), 1u);
  for (int n = 1; n <= 6; ++n) events->push(numbered(n));
  settled();
  // The page has not taken the first: nothing more is handed to it, two wait, four are dropped.
  EXPECT_EQ(channel->count(), 1u);
  std::vector<std::string> expected = {"[0", "[1", "[2"};
  for (std::size_t taken = 1; taken <= 2; ++taken) {
    channel->take_one();
    auto texts = channel->wait_for(taken + 1);
    ASSERT_EQ(texts.size(), taken + 1);
    EXPECT_EQ(texts[taken].substr(0, 2), expected[taken]);
  }
  channel->take_one();
  auto texts = channel->wait_for(4);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[3], R"([{"host_id":"","method":"gateway.events_dropped","params":{"batches":4}}])");
  channel->take_one();
  settled();
  EXPECT_EQ(channel->count(), 4u);
}

}  // namespace
}  // namespace palv::gateway
