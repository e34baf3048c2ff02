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

using detail::ClosedBatch;
using detail::EventsQueue;

std::string item(std::size_t bytes) {  // "[" + filler: `bytes` long in all
  return "[" + std::string(bytes - 1, 'x');
}

std::string bracketed_event(std::string_view host, std::string_view method, const nlohmann::json& params) {
  std::string text = "[";
  format_gw_event(GwEvent{std::string(host), std::string(method), params}, text);
  return text;
}

// Every batch the queue has ready, taken in order.
std::vector<std::string> take_all(EventsQueue& q) {
  std::vector<std::string> out;
  while (q.next() != nullptr) out.push_back(q.take_next().text);
  return out;
}

TEST(EventText, FormatIsFixedAndCompact) {
  std::string out;
  format_gw_event(GwEvent{"p2p:ab", "event", nlohmann::json{{"z", 1}, {"a", "é\n"}}}, out);
  EXPECT_EQ(out, R"({"host_id":"p2p:ab","method":"event","params":{"a":"é\n","z":1}})");
}

TEST(EventText, ConnectionEventsAreKnownByTheirHostAndMethod) {
  struct Case {
    std::string bracketed;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {bracketed_event("local", "gateway.connected", {{"protocol", 1}}), R"("local","method":"gateway.connected")"},
      {bracketed_event("p2p:\"q\"", "gateway.health", {{"healthy", false}}), R"("p2p:\"q\"","method":"gateway.health")"},
      {bracketed_event("local", "gateway.connection_error", nullptr), R"("local","method":"gateway.connection_error")"},
      {bracketed_event("local", "gateway.compat", nullptr), R"("local","method":"gateway.compat")"},
      {bracketed_event("local", "gateway.protocol_mismatch", nullptr), R"("local","method":"gateway.protocol_mismatch")"},
      {bracketed_event("local", "gateway.push_progress", nullptr), R"("local","method":"gateway.push_progress")"},
      {bracketed_event("local", "event", {{"seq", 1}}), std::nullopt},
      {bracketed_event("local", "gateway.connected2", nullptr), std::nullopt},
      {bracketed_event("gateway.connected", "snapshot", nullptr), std::nullopt},
      {"[" + std::string(R"({"host_id":"local)"), std::nullopt},  // cut short
      {item(40), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bracketed);
    auto key = detail::connection_event_key(c.bracketed);
    EXPECT_EQ(key ? std::optional<std::string>(std::string(*key)) : std::nullopt, c.key);
  }
}

TEST(EventsQueue, FlushThresholdIsExactly256KiB) {
  struct Case {
    std::vector<std::size_t> items;  // bracketed lengths; joined they lose nothing: "[a" + ",b"
    bool closed_by_the_last;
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
    EventsQueue q;
    q.page_listens();
    for (std::size_t size : c.items) (void)q.push(item(size));
    const ClosedBatch* batch = q.next();
    ASSERT_EQ(batch != nullptr, c.closed_by_the_last);
    if (batch != nullptr) {
      EXPECT_EQ(batch->text.size(), 262'144u + (c.items.size() == 1 ? c.items[0] - 262'144 : 0) + 1);
      EXPECT_EQ(batch->text.back(), ']');
      EXPECT_EQ(batch->events, c.items.size());
    }
  }
}

TEST(EventsQueue, OneTimerPerBatchAndEmptyTimerSendsNothing) {
  EventsQueue q;
  q.page_listens();
  EXPECT_TRUE(q.push("[1"));
  EXPECT_FALSE(q.push("[2"));
  q.timer_fired();
  EXPECT_EQ(take_all(q), std::vector<std::string>{"[1,2]"});
  EXPECT_TRUE(q.push("[3"));
  // An at-once batch does not cancel the pending timer, which then finds the next batch.
  EXPECT_FALSE(q.push(item(262'144)));
  EXPECT_EQ(take_all(q).size(), 1u);
  EXPECT_FALSE(q.push("[4"));
  q.timer_fired();
  EXPECT_EQ(take_all(q), std::vector<std::string>{"[4]"});
  q.timer_fired();
  EXPECT_TRUE(take_all(q).empty());
  EXPECT_TRUE(q.push("[5"));
}

TEST(EventsQueue, HeldEventsGoToTheFirstPageInBatchesOfTheNormalSizeInOrder) {
  EventsQueue q;
  constexpr int n = 40;  // about 800 KB held
  for (int i = 0; i < n; ++i) (void)q.push("[" + std::to_string(i) + std::string(20'000, '.'));
  q.timer_fired();  // no page: the timer closes nothing
  EXPECT_EQ(q.next(), nullptr);
  q.page_listens();
  const auto batches = take_all(q);
  EXPECT_EQ(batches.size(), 3u);  // 14, 14 and 12 events
  int next = 0;
  for (const auto& batch : batches) {
    EXPECT_LE(batch.size(), gw_events_flush_bytes + 20'010);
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
  EXPECT_EQ(q.held_bytes(), 0u);
}

TEST(EventsQueue, HoldCapDropsOnlyAboveExactly64MiBAndKeepsConnectionEvents) {
  EventsQueue q;
  const std::string connected = bracketed_event("local", "gateway.connected", {{"protocol", 1}});
  (void)q.push(connected);
  // 256 items in all of 262,144 bytes counted as one array would count them: 64 MiB exactly.
  (void)q.push(item(262'144 - connected.size()));
  for (int i = 1; i < 256; ++i) (void)q.push(item(262'144));
  EXPECT_EQ(q.held_bytes(), gw_events_hold_cap_bytes);
  q.timer_fired();
  EXPECT_EQ(q.take_dropped_held(), 0u);
  (void)q.push("[");  // one more byte, its ","
  q.timer_fired();
  EXPECT_EQ(q.take_dropped_held(), 258u);
  EXPECT_EQ(q.held_bytes(), 0u);
  (void)q.push("[a");
  q.page_listens();
  // The connection event outlives the drop, ahead of what was held after it.
  EXPECT_EQ(take_all(q), (std::vector<std::string>{"[" + connected.substr(1) + "]", "[a]"}));
}

// A flood into a page that takes nothing: one at-once batch waits, every later one goes past
// the cap. Returns the queue with the flood in it.
struct Flood {
  static constexpr std::size_t batch_bytes = 262'145;  // an at-once batch with its "]"
  EventsQueue q{2 * batch_bytes};
  Flood() { q.page_listens(); }
  void filler(int n) { (void)q.push("[" + std::to_string(n) + std::string(262'143 - std::to_string(n).size(), 'x')); }
  void event(std::string_view host, std::string_view method, nlohmann::json params) {
    (void)q.push(bracketed_event(host, method, params));
  }
};

TEST(EventsQueue, PastTheOutboxCapTheLatestConnectionEventOfEachKindPerHostIsKept) {
  const char* kinds[] = {"gateway.connected", "gateway.connection_error", "gateway.health",
                         "gateway.compat", "gateway.protocol_mismatch", "gateway.push_progress"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    Flood f;
    f.filler(0);
    f.filler(1);
    f.event("h1", kind, {{"n", 1}});
    f.event("h2", kind, {{"n", 1}});
    f.event("h1", "event", {{"seq", 5}});
    f.filler(2);  // closes a batch that goes past the cap: dropped with its events
    f.event("h1", kind, {{"n", 2}});
    f.filler(3);  // dropped too
    EXPECT_EQ(f.q.take_overflow_started(), 2 * Flood::batch_bytes);
    auto sent = take_all(f.q);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 2), "[0");
    EXPECT_EQ(sent[1].substr(0, 2), "[1");
    const std::string host = std::string(R"({"host_id":")");
    EXPECT_EQ(sent[2], "[" + host + "h2\",\"method\":\"" + kind + R"(","params":{"n":1}},)" + host + "h1\",\"method\":\"" +
                           kind + R"(","params":{"n":2}},{"host_id":"","method":"gateway.events_dropped","params":{"batches":2}}])");
    EXPECT_EQ(f.q.take_caught_up(), 2u);
  }
}

// "method/n" of each event of a batch (n: its params' "n", when it has one).
std::vector<std::string> methods_in(const std::string& batch) {
  std::vector<std::string> out;
  for (const auto& e : nlohmann::json::parse(batch)) {
    const auto& n = e["params"].is_object() ? e["params"].value("n", nlohmann::json()) : nlohmann::json();
    out.push_back(e["method"].get<std::string>() + "/" + (n.is_null() ? "" : n.dump()));
  }
  return out;
}

TEST(EventsQueue, AHostsConnectionEventsKeepTheirOrderAcrossKinds) {
  Flood f;
  f.filler(0);
  f.filler(1);
  // Dropped: the host went away, came back, then went away again.
  f.event("h1", "gateway.connection_error", {{"n", 1}});
  f.event("h1", "gateway.connected", {{"n", 2}});
  f.event("h1", "gateway.connection_error", {{"n", 3}});
  f.filler(2);
  auto sent = take_all(f.q);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(methods_in(sent[2]), (std::vector<std::string>{"gateway.connected/2", "gateway.connection_error/3",
                                                            "gateway.events_dropped/"}));
}

TEST(EventsQueue, OnceOverflowingEveryBatchIsDroppedUntilThePageHasCaughtUp) {
  Flood f;
  f.filler(0);
  f.filler(1);
  f.event("h1", "gateway.connection_error", {{"n", 1}});
  f.filler(2);  // dropped, with the error kept
  ASSERT_NE(f.q.next(), nullptr);
  (void)f.q.take_next();  // room for one batch again, but the page has not caught up
  f.event("h1", "gateway.connected", {{"n", 2}});
  f.q.timer_fired();  // a small batch that would fit, dropped as well: sent now, it would come before the older error
  auto sent = take_all(f.q);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(methods_in(sent[1]), (std::vector<std::string>{"gateway.connection_error/1", "gateway.connected/2",
                                                            "gateway.events_dropped/"}));
  EXPECT_EQ(nlohmann::json::parse(sent[1])[2]["params"]["batches"], 2);
  // Caught up: the next batch goes as usual.
  f.filler(4);
  sent = take_all(f.q);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(0, 2), "[4");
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

// Everything the actor would do has been done once its executor has run a later handler, and
// then one more: a strand busy when a handler was posted to it runs that handler in a turn it
// queues behind the first.
void settle(asio::io_context& io) {
  std::promise<void> ran;
  asio::post(io, [&] { asio::post(io, [&] { ran.set_value(); }); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

std::string numbered(int n) { return "[" + std::to_string(n) + std::string(262'143 - std::to_string(n).size(), 'x'); }

TEST_F(GwEventsTest, WhatThePageHasNotTakenStaysUnderTheInFlightLimit) {
  auto events = GwEvents::create(io_.get_executor(), {.outbox_cap = 2 * 262'145, .in_flight = 2 * 262'145});
  auto channel = std::make_shared<PacedChannel>();
  events->set_channel(channel);
  events->push(numbered(0));
  ASSERT_EQ(channel->wait_for(1).size(), 1u);
  for (int n = 1; n <= 7; ++n) events->push(numbered(n));
  settle(io_);
  // Two are out; two wait in the outbox; the rest are dropped.
  EXPECT_EQ(channel->count(), 2u);
  channel->take_one();
  channel->take_one();
  auto texts = channel->wait_for(4);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2].substr(0, 2), "[2");
  EXPECT_EQ(texts[3].substr(0, 2), "[3");
  channel->take_one();
  texts = channel->wait_for(5);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[4], R"([{"host_id":"","method":"gateway.events_dropped","params":{"batches":4}}])");
  channel->take_one();
  channel->take_one();
  settle(io_);
  EXPECT_EQ(channel->count(), 5u);
}

// What the page's host store ends with after a flood it took slowly: the last connection event
// of each host, by kind and overall.
TEST_F(GwEventsTest, AConnectionEventInAFloodPastTheOutboxReachesThePage) {
  struct Case {
    std::vector<std::string> methods;  // h1's connection events during the flood, in order
  };
  const Case cases[] = {
      {{"gateway.connection_error"}},
      {{"gateway.connected"}},
      {{"gateway.health", "gateway.connection_error"}},
      {{"gateway.connection_error", "gateway.connected", "gateway.compat"}},
      {{"gateway.push_progress", "gateway.protocol_mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.methods.back());
    auto events = GwEvents::create(io_.get_executor(), {.outbox_cap = 4 * 262'145, .in_flight = 262'145});
    auto channel = std::make_shared<PacedChannel>();
    events->set_channel(channel);
    auto sink = events->sink();
    for (int n = 0; n < 40; ++n) {
      events->push(numbered(n));
      if (n % 10 == 5) emit_gateway_event(sink, "h1", c.methods[static_cast<std::size_t>(n / 10) % c.methods.size()], {{"n", n}});
    }
    for (std::size_t m = 0; m < c.methods.size(); ++m) emit_gateway_event(sink, "h1", c.methods[m], {{"n", 100 + m}});
    events->push(numbered(99));
    // Five batches fit (one out, four waiting); then the kept events with the notice.
    constexpr std::size_t sent_in_all = 6;
    for (std::size_t taken = 0; taken < sent_in_all; ++taken) {
      ASSERT_GT(channel->wait_for(taken + 1).size(), taken);
      channel->take_one();
    }
    settle(io_);
    EXPECT_EQ(channel->count(), sent_in_all);
    std::vector<nlohmann::json> seen;
    for (const auto& text : channel->wait_for(0)) {
      if (text.starts_with("[{")) {
        for (auto& e : nlohmann::json::parse(text)) seen.push_back(std::move(e));
      }
    }
    std::vector<std::string> h1_methods;
    bool dropped_notice = false;
    for (const auto& e : seen) {
      if (e["host_id"] == "h1" && e["params"]["n"] >= 100) h1_methods.push_back(e["method"]);
      if (e["method"] == gw_events_dropped_method) dropped_notice = true;
    }
    EXPECT_TRUE(dropped_notice);
    EXPECT_EQ(h1_methods, c.methods);
    std::string last_h1;
    for (const auto& e : seen) {
      if (e["host_id"] == "h1") last_h1 = e["method"];
    }
    EXPECT_EQ(last_h1, c.methods.back());
    events->set_channel(std::make_shared<RecordingChannel>());  // the next case's flood goes alone
    settle(io_);
  }
}

TEST_F(GwEventsTest, ANewPageGetsWhatWaitsAndTheOldOneNothingMore) {
  auto events = GwEvents::create(io_.get_executor(), {.in_flight = 262'145});
  auto old_page = std::make_shared<PacedChannel>();
  events->set_channel(old_page);
  for (int n = 0; n < 3; ++n) events->push(numbered(n));
  settle(io_);
  ASSERT_EQ(old_page->count(), 1u);
  auto new_page = std::make_shared<PacedChannel>();
  events->set_channel(new_page);
  auto texts = new_page->wait_for(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].substr(0, 2), "[1");
  old_page->take_one();  // the old page's late signal changes nothing
  settle(io_);
  EXPECT_EQ(new_page->count(), 1u);
  EXPECT_EQ(old_page->count(), 1u);
  new_page->take_one();
  texts = new_page->wait_for(2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].substr(0, 2), "[2");
}

}  // namespace
}  // namespace palv::gateway
