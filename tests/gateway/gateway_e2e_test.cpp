// Whole-program tests: the client's actor dials the stand-in gw through the stand-in wsl.exe
// over real pipes; the page channel is a recorder of the batches GwEvents sends. Long waits
// (deadlines, backoff, health ticks) run on a ManualClock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "gateway/manager_teardown.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "gateway/events.hpp"
#include "gateway/frames.hpp"
#include "gateway/manager.hpp"
#include "gateway/page_registration.hpp"
#include "gateway/request.hpp"
#include "gateway/gw_control.hpp"
#include "gateway/standins.hpp"
#include "gateway/transport.hpp"
#include "support/files.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"

namespace palv::gateway {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
// How long a wait for what must come may last. Only a failing test waits it out; it is wide
// because a connect starts two stand-in programs, which under the sanitizers on a loaded
// machine takes seconds.
constexpr auto wait_limit = 60s;

// Records every batch and every event the page receives.
class PageRecorder : public PageChannel {
 public:
  Status send_text(std::string text) override {
    std::lock_guard lock(m_);
    Json batch = Json::parse(text);
    batches_.push_back(text);
    for (auto& e : batch) events_.push_back(e);
    cv_.notify_all();
    return {};
  }
  // Waits for an event matching `pred` at or after index `from`; returns its index.
  std::optional<std::size_t> wait_event(const std::function<bool(const Json&)>& pred, std::size_t from = 0) {
    std::unique_lock lock(m_);
    std::optional<std::size_t> found;
    cv_.wait_for(lock, wait_limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::size_t> wait_method(const std::string& method, std::size_t from = 0) {
    return wait_event([&](const Json& e) { return e["method"] == method; }, from);
  }
  std::vector<Json> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> batches() {
    std::lock_guard lock(m_);
    return batches_;
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return events_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> batches_;
  std::vector<Json> events_;
};

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char ch : bytes) {
    hex += digits[ch >> 4];
    hex += digits[ch & 15];
  }
  return hex;
}

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::put_standins_first_on_path();
    palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
    events_ = GwEvents::create(rt_.executor());
    manager_ = std::make_unique<GatewayManager>(
        rt_, GatewayManagerOptions{.clock = &clock_, .p2p = {}, .wsl = WslGateway{testkit::standin_gw_path(), data_.path()}});
  }
  void TearDown() override { palv::testing::end_gateway_manager(rt_, manager_); }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    auto f = asio::co_spawn(rt_.executor(), wrapped(std::move(a)), asio::use_future);
    if (f.wait_for(wait_limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }
  void run_void(asio::awaitable<void> a) {
    auto f = asio::co_spawn(rt_.executor(), std::move(a), asio::use_future);
    ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
    f.get();
  }
  // Starts a request without waiting for it, on the gateway thread as the page's gw_request
  // command runs.
  std::future<std::optional<Result<std::string, std::string>>> start(std::string method, Json params,
                                                                     std::optional<std::string> page = std::nullopt,
                                                                     std::string host = "local") {
    auto body = [](GatewayManager& m, std::string h, std::string me, Json p, std::optional<std::string> pg)
        -> asio::awaitable<std::optional<Result<std::string, std::string>>> {
      co_return co_await gw_request(m, std::move(h), std::move(me), std::move(p), std::move(pg));
    };
    return asio::co_spawn(rt_.gateway_executor(), body(*manager_, host, std::move(method), std::move(params), std::move(page)),
                          asio::use_future);
  }
  Result<std::string, std::string> request(std::string method, Json params = Json::object(),
                                           std::optional<std::string> page = std::nullopt, std::string host = "local") {
    auto f = start(std::move(method), std::move(params), std::move(page), std::move(host));
    if (f.wait_for(wait_limit) != std::future_status::ready) {
      ADD_FAILURE() << "request did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }
  void register_page(std::shared_ptr<PageRecorder> page, const std::string& id) {
    EXPECT_EQ(run(gw_events_register(*events_, *manager_, page, id)), "null");
  }
  // Registers the page and connects this machine; returns once the page saw gateway.connected.
  void connect() {
    register_page(page_, "page-1");
    run_void(gateway_connect(*manager_, "local", LocalTarget{}, events_->sink()));
    ASSERT_TRUE(page_->wait_method("gateway.connected"));
    ASSERT_TRUE(control_.wait_ready(wait_limit).ok());
  }
  // Attaches subscription s1 to session A for page-1 and waits for its snapshot.
  void attach_s1() {
    ASSERT_TRUE(run(gateway_request(*manager_, "local", "session.attach",
                                    Json{{"subscription_id", "s1"}, {"session_id", "A"}}, "page-1"))
                    .ok());
    ASSERT_TRUE(page_->wait_method("snapshot"));
  }
  // Advances the manual clock once `sleepers` coroutines are parked on it.
  void advance(Clock::duration d, std::size_t sleepers = 1) {
    ASSERT_TRUE(clock_.wait_for_sleepers(sleepers, wait_limit));
    clock_.advance(d);
  }
  std::shared_ptr<ActivityRecord> activity() {
    auto h = run(manager_->lookup("local"));
    return h ? h->activity : nullptr;
  }

  testkit::TempDir data_{"palv-gwe"};
  testkit::GwControl control_{data_.path()};
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  // Goes before the runtime: the coroutines still asleep on it are handed back to the
  // runtime's executor when it goes, and that must still be there.
  ManualClock clock_;
  std::shared_ptr<GwEvents> events_;
  std::unique_ptr<GatewayManager> manager_;
  std::shared_ptr<PageRecorder> page_ = std::make_shared<PageRecorder>();
};

TEST_F(GatewayE2E, HelloThenRequestsPassThrough) {
  connect();
  auto compat = page_->wait_method("gateway.compat");
  ASSERT_TRUE(compat);
  const Json c = page_->events()[*compat]["params"];
  EXPECT_EQ(c["state"], "compatible");
  EXPECT_EQ(c["gateway_version"], testkit::standin_gw_version());
  EXPECT_EQ(c["local_platform"], std::string(build_platform_target()));
  EXPECT_LT(*compat, *page_->wait_method("gateway.connected"));

  auto r = request("system.status");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(Json::parse(r.value())["gateway_version"], testkit::standin_gw_version());
  ASSERT_TRUE(control_.set_rule("x.nothing", {{"result", nullptr}}).ok());
  EXPECT_EQ(request("x.nothing").value(), "null");

  // This machine sends no auth: the first frame of a new actor is hello with id 1.
  auto received = testkit::read_received(data_.path());
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].line, R"({"id":1,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})");
  EXPECT_EQ(received[1].frame.value()["id"], 2);
  EXPECT_EQ(received[1].frame.value()["method"], "system.status");
}

TEST_F(GatewayE2E, TaggedErrors) {
  connect();
  ASSERT_TRUE(control_.set_rule("x.fail", {{"error", {{"code", 7}, {"message", "boom"}}}}).ok());
  struct Case {
    const char* method;
    const char* host;
    std::string error;
  };
  const Case cases[] = {
      {"system.status", "p2p:nobody", R"({"host_id":"p2p:nobody","type":"not_connected"})"},
      {"x.fail", "local", R"({"code":7,"message":"boom","type":"rpc"})"},
      {"no.such.method", "local", R"({"code":-32601,"message":"method not found: no.such.method","type":"rpc"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = request(c.method, Json::object(), std::nullopt, c.host);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }

  // No reply: the deadline (8 s on the manual clock) ends the request with the fixed figure.
  ASSERT_TRUE(control_.set_rule("x.drop", {{"drop", true}}).ok());
  // The deadline is 8 s plus wait_ms, here built in C++ from a signed integer.
  auto pending = start("x.drop", Json{{"wait_ms", 1000}});
  ASSERT_TRUE(control_.wait_received("x.drop", 1, wait_limit).ok());
  advance(8s, 2);  // the health ticker and the request's deadline
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // not over at 8 s
  advance(1s, 2);
  ASSERT_EQ(pending.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(pending.get()->error(), R"({"host_id":"local","ms":8000,"type":"timeout"})");

  // The gateway goes away with the request in flight: the transport error.
  ASSERT_TRUE(control_.set_rule("x.exit", {{"exit", 3}}).ok());
  auto lost = request("x.exit");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), R"({"message":"connection lost","type":"transport"})");
  ASSERT_TRUE(page_->wait_event([](const Json& e) {
    return e["method"] == "gateway.connection_error" && e["params"]["message"] == "connection closed by peer" &&
           e["params"]["fatal"] == false && e["params"]["needs_sign_in"] == false;
  })) << [&] { std::string s; for (auto& e : page_->events()) s += e.dump() + "\n"; return s; }();
}

TEST_F(GatewayE2E, VersionSkewBlocksAndUnblocks) {
  connect();
  ASSERT_TRUE(run(gateway_request(*manager_, "local", "session.attach",
                                  Json{{"subscription_id", "s1"}, {"session_id", "A"}}, "page-1"))
                  .ok());
  ASSERT_TRUE(control_.send({{"op", "set_version"}, {"version", "0.2.0"}}).ok());
  const auto before = page_->size();
  advance(3s);  // a health tick sends the ping; its pong reports the new version
  auto blocked = page_->wait_event(
      [](const Json& e) { return e["method"] == "gateway.compat" && e["params"]["state"] == "incompatible"; }, before);
  ASSERT_TRUE(blocked);
  auto refused = request("system.status");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), R"({"expected":"0.1.1","gateway":"0.2.0","type":"incompatible"})");
  EXPECT_TRUE(request("hello", Json{{"protocol", 1}}).ok());  // allowed while blocked

  ASSERT_TRUE(control_.send({{"op", "set_version"}, {"version", "0.1.1"}}).ok());
  advance(3s);
  ASSERT_TRUE(page_->wait_event(
      [](const Json& e) { return e["method"] == "gateway.compat" && e["params"]["state"] == "compatible"; }, *blocked));
  EXPECT_TRUE(request("system.status").ok());
}

TEST_F(GatewayE2E, LongReplyKeepsItsRequestAlive) {
  connect();
  // A 4 MiB reply that arrives in 64 KiB chunks, 20 ms apart in real time.
  ASSERT_TRUE(control_.set_rule("x.big", {{"result", {{"data", std::string(4 << 20, 'y')}}},
                                          {"chunk_bytes", 65536}, {"chunk_pause_ms", 20}})
                  .ok());
  auto act = activity();
  auto pending = start("x.big", Json::object());
  ASSERT_TRUE(control_.wait_received("x.big", 1, wait_limit).ok());
  // Every time more bytes have arrived, a second passes on the manual clock: the request
  // lives far past its 8 s deadline while the line keeps arriving.
  int seconds = 0;
  // Once the line is complete, no more time passes: the actor delivers it in real time.
  while (act->mid_frame.load() || seconds == 0) {
    clock_.advance(1s);
    ++seconds;
    const std::uint64_t now = activity_clock_ms(clock_);
    const auto limit = std::chrono::steady_clock::now() + wait_limit;
    while (act->last_rx_ms.load() < now && pending.wait_for(1ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
    }
  }
  ASSERT_EQ(pending.wait_for(wait_limit), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_GT(seconds, 10);
  EXPECT_EQ(Json::parse(r->value())["data"].get<std::string>().size(), 4u << 20);

  // A line that stalls half way times out at its deadline, its last bytes more than 3 s old.
  // The clock stops there: 3 s later the unanswered health ping would end the connection, and
  // which of the two a loaded machine handled first would decide the error.
  ASSERT_TRUE(control_.set_rule("x.stall", {{"result", {{"data", std::string(1 << 20, 'z')}}},
                                            {"chunk_bytes", 65536}, {"chunk_pause_ms", 60000}})
                  .ok());
  auto stalled = start("x.stall", Json::object());
  ASSERT_TRUE(control_.wait_received("x.stall", 1, wait_limit).ok());
  const auto limit = std::chrono::steady_clock::now() + wait_limit;
  while (!act->mid_frame.load()) ASSERT_LT(std::chrono::steady_clock::now(), limit);
  clock_.advance(8s);
  ASSERT_EQ(stalled.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(stalled.get()->error(), R"({"host_id":"local","ms":8000,"type":"timeout"})");
}

TEST_F(GatewayE2E, RestartResubscribesWithSinceSeq) {
  connect();
  attach_s1();
  ASSERT_TRUE(control_.push_event("A", {{"n", 1}}).ok());
  ASSERT_TRUE(control_.push_event("A", {{"n", 2}}).ok());
  ASSERT_TRUE(page_->wait_event([](const Json& e) { return e["method"] == "event" && e["params"]["seq"] == 2; }));
  auto first = control_.status();
  ASSERT_TRUE(first.ok());
  const auto before = page_->size();
  (void)control_.send({{"op", "restart"}}, 1s);  // a pipe gw ends; the client dials a new one
  ASSERT_TRUE(page_->wait_method("gateway.connection_error", before));
  advance(500ms);  // the first backoff
  ASSERT_TRUE(page_->wait_method("gateway.connected", before));
  ASSERT_TRUE(control_.wait_ready(wait_limit, first->value("instance", std::string())).ok());
  ASSERT_TRUE(control_.wait_received("session.attach", 1, wait_limit).ok());
  auto attaches = testkit::received_requests(data_.path(), "session.attach");
  ASSERT_EQ(attaches.size(), 2u);
  EXPECT_EQ(attaches[1]["params"], (Json{{"session_id", "A"}, {"since_seq", 2}, {"subscription_id", "s1"}}));
  // Ids continue across the reconnect: the new hello follows the old connection's last id.
  auto hellos = testkit::received_requests(data_.path(), "hello");
  ASSERT_GE(hellos.size(), 2u);
  EXPECT_GT(hellos.back()["id"].get<std::uint64_t>(), attaches[0]["id"].get<std::uint64_t>());
}

// An actor that stopped for good (its gateway rejected hello) hands its subscriptions to the
// next actor the host is connected with: the new connection re-attaches them where they were.
TEST_F(GatewayE2E, ANewActorAfterAFatalEndReattachesTheOldOnesSubscriptions) {
  connect();
  attach_s1();
  ASSERT_TRUE(control_.push_event("A", {{"n", 1}}).ok());
  ASSERT_TRUE(page_->wait_event([](const Json& e) { return e["method"] == "event" && e["params"]["seq"] == 1; }));
  auto first = control_.status();
  ASSERT_TRUE(first.ok());
  testkit::write_scenario(data_.path(), {{"methods", {{"hello", {{"error", {{"code", 5}}}}}}}});
  const auto before = page_->size();
  (void)control_.send({{"op", "restart"}}, 1s);  // a pipe gw ends; the client dials a new one
  ASSERT_TRUE(page_->wait_method("gateway.connection_error", before));
  advance(500ms);  // the first backoff; the new gw rejects hello and the actor stops
  ASSERT_TRUE(page_->wait_event(
      [](const Json& e) { return e["method"] == "gateway.connection_error" && e["params"]["fatal"] == true; }, before));

  testkit::write_scenario(data_.path(), Json::object());
  const auto again = page_->size();
  run_void(gateway_connect(*manager_, "local", LocalTarget{}, events_->sink()));
  ASSERT_TRUE(page_->wait_method("gateway.connected", again));
  ASSERT_TRUE(control_.wait_received("session.attach", 1, wait_limit).ok());
  auto attaches = testkit::received_requests(data_.path(), "session.attach");
  ASSERT_FALSE(attaches.empty());
  EXPECT_EQ(attaches.back()["params"], (Json{{"session_id", "A"}, {"since_seq", 1}, {"subscription_id", "s1"}}));
}

// An idle connection leaves a doorbell in the host's request queue; when the connection ends
// it takes the doorbell back, so the queue does not hold the dead connection's callback until
// the next request (nor one more per reconnect).
TEST_F(GatewayE2E, AnEndedConnectionTakesItsDoorbellBack) {
  connect();
  auto handles = run(manager_->lookup("local"));
  ASSERT_TRUE(handles);
  ASSERT_TRUE(request("system.status").ok());
  std::size_t from = page_->size();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto first = control_.status();
    ASSERT_TRUE(first.ok());
    (void)control_.send({{"op", "restart"}}, 1s);  // a pipe gw ends; the client dials a new one
    auto lost = page_->wait_method("gateway.connection_error", from);
    ASSERT_TRUE(lost);
    EXPECT_EQ(handles->requests->watchers_waiting(), 0u);
    advance(500ms);  // the first backoff
    auto back = page_->wait_method("gateway.connected", *lost);
    ASSERT_TRUE(back);
    ASSERT_TRUE(control_.wait_ready(wait_limit, first->value("instance", std::string())).ok());
    ASSERT_TRUE(request("system.status").ok());
    from = page_->size();
  }
}

TEST_F(GatewayE2E, SilentGatewayIsUnhealthyAndRedialled) {
  connect();
  auto first = control_.status();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(control_.send({{"op", "silence"}, {"on", true}}).ok());
  const auto before = page_->size();
  advance(3s);  // the ping goes out and is never answered
  ASSERT_TRUE(control_.wait_received("hello", 2, wait_limit).ok());
  // The ping's send time is taken when its write is seen done, which a write finished by the
  // writer task reports after the gw may already have read it. A request goes out only after
  // that, so once the gw has it the clock may move on.
  auto asked = start("system.status", Json::object());
  ASSERT_TRUE(control_.wait_received("system.status", 1, wait_limit).ok());
  advance(3s);  // overdue, nothing received for 3000 ms: unhealthy
  auto unhealthy = page_->wait_method("gateway.health", before);
  ASSERT_TRUE(unhealthy);
  EXPECT_EQ(page_->events()[*unhealthy]["params"], (Json{{"healthy", false}}));
  auto ended = page_->wait_method("gateway.connection_error", *unhealthy);
  ASSERT_TRUE(ended);
  EXPECT_EQ(page_->events()[*ended]["params"]["message"], "health ping to `local` timed out (no pong within 3000ms)");
  ASSERT_EQ(asked.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(asked.get()->error(), R"({"message":"connection lost","type":"transport"})");
  advance(500ms);
  ASSERT_TRUE(page_->wait_method("gateway.connected", *ended));
  auto second = control_.wait_ready(wait_limit, first->value("instance", std::string()));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(request("system.status").ok());
}

TEST_F(GatewayE2E, PageReloadReleasesTheOldPagesSubscriptions) {
  connect();
  ASSERT_TRUE(run(gateway_request(*manager_, "local", "session.attach",
                                  Json{{"subscription_id", "old"}, {"session_id", "A"}}, "page-1"))
                  .ok());
  ASSERT_TRUE(run(gateway_request(*manager_, "local", "session.attach",
                                  Json{{"subscription_id", "shared"}, {"session_id", "B"}}, std::nullopt))
                  .ok());
  auto reloaded = std::make_shared<PageRecorder>();
  register_page(reloaded, "page-2");
  ASSERT_TRUE(control_.wait_received("session.detach", 1, wait_limit).ok());
  auto detaches = testkit::received_requests(data_.path(), "session.detach");
  ASSERT_EQ(detaches.size(), 1u);
  EXPECT_EQ(detaches[0]["params"], (Json{{"subscription_id", "old"}}));
  // The new page learns the state of the connection that was already up.
  auto compat = reloaded->wait_method("gateway.compat");
  auto connected = reloaded->wait_method("gateway.connected");
  ASSERT_TRUE(compat && connected);
  EXPECT_LT(*compat, *connected);
  EXPECT_EQ(reloaded->events()[*connected]["params"]["protocol"], 1);
}

TEST_F(GatewayE2E, EventsReachThePageBatchedAndInOrder) {
  connect();
  ASSERT_TRUE(run(gateway_request(*manager_, "local", "session.attach",
                                  Json{{"subscription_id", "s1"}, {"session_id", "A"}}, "page-1"))
                  .ok());
  ASSERT_TRUE(page_->wait_method("snapshot"));
  const std::string filler(10'000, 'f');
  constexpr int n = 120;  // about 1.2 MB of events
  for (int i = 1; i <= n; ++i) ASSERT_TRUE(control_.push_event("A", {{"fill", filler}}).ok());
  ASSERT_TRUE(page_->wait_event([](const Json& e) { return e["method"] == "event" && e["params"]["seq"] == n; }));
  std::uint64_t last = 0;
  for (const auto& e : page_->events()) {
    if (e["method"] != "event") continue;
    EXPECT_EQ(e["params"]["seq"].get<std::uint64_t>(), last + 1);
    last = e["params"]["seq"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, static_cast<std::uint64_t>(n));
  const auto batches = page_->batches();
  EXPECT_LT(batches.size(), page_->size());
  for (const auto& b : batches) EXPECT_LE(b.size(), gw_events_flush_bytes + 11'000);
}

// Notifications that follow the hello reply at once are read while the client still rates the
// gateway (and fill the connection's mailbox); they reach the page after "gateway.connected",
// each once and in the gateway's order, across the hand-over to the live connection's reading.
TEST_F(GatewayE2E, NotificationsRightAfterHelloKeepTheirOrder) {
  constexpr int n = 400;
  std::string lines;
  for (int i = 1; i <= n; ++i) lines += R"({"method":"test.tick","params":{"n":)" + std::to_string(i) + "}}\n";
  testkit::write_scenario(data_.path(), {{"after_hello", Json::array({{{"op", "raw"}, {"text", lines}}})}});
  connect();
  const auto last = page_->wait_event([](const Json& e) { return e["method"] == "test.tick" && e["params"]["n"] == n; });
  ASSERT_TRUE(last);
  const std::size_t connected = *page_->wait_method("gateway.connected");
  int seen = 0;
  const auto events = page_->events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["method"] != "test.tick") continue;
    EXPECT_GT(i, connected);
    EXPECT_EQ(events[i]["params"]["n"], ++seen);
  }
  EXPECT_EQ(seen, n);
  EXPECT_TRUE(request("system.status").ok());
}

// Requests queued together go out together (one write carries many frames): each reaches the
// gateway whole and each caller gets its own answer, small and large params alike.
TEST_F(GatewayE2E, ManyConcurrentRequestsEachGetTheirOwnAnswer) {
  connect();
  constexpr int n = 300;  // more than the queue holds, and past one write's size
  std::vector<std::future<std::optional<Result<std::string, std::string>>>> answers;
  for (int i = 0; i < n; ++i) {
    const std::string text(i % 7 == 0 ? 3000 : 10, static_cast<char>('a' + i % 26));
    answers.push_back(start("test.echo", Json{{"n", i}, {"text", text}}));
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(answers[i].wait_for(wait_limit), std::future_status::ready);
    auto r = std::move(*answers[i].get());
    ASSERT_TRUE(r.ok()) << r.error();
    const Json echoed = Json::parse(r.value());
    EXPECT_EQ(echoed["n"], i);
    EXPECT_EQ(echoed["text"].get<std::string>().size(), i % 7 == 0 ? 3000u : 10u);
  }
}

// This machine's pipe with its writes held on demand, each released to pass or to fail. It
// takes nothing at once, so every frame goes through the writer; a write is held once, where
// the writer first waits for the stream to take bytes (or, when it does not, in write_some).
class HeldWrites final : public ByteWriter {
 public:
  struct Control {
    std::atomic<bool> hold{false};
    std::atomic<bool> fail{false};
    std::atomic<int> held{0};  // writes that were held, in all
    Notify release;
  };
  HeldWrites(std::unique_ptr<ByteWriter> inner, std::shared_ptr<Control> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}
  asio::awaitable<void> wait_writable(std::error_code& ec) override {
    co_await hold_once();
    released_ = true;
    co_await inner_->wait_writable(ec);
  }
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec) override {
    if (!std::exchange(released_, false)) co_await hold_once();
    if (control_->fail) {
      ec = asio::error::broken_pipe;
      co_return 0;
    }
    co_return co_await inner_->write_some(buffer, ec);
  }
  asio::awaitable<void> flush(std::error_code& ec) override { co_await inner_->flush(ec); }
  void shutdown() override { inner_->shutdown(); }

 private:
  asio::awaitable<void> hold_once() {
    if (control_->hold) {
      ++control_->held;
      co_await control_->release.notified();
    }
  }

  std::unique_ptr<ByteWriter> inner_;
  std::shared_ptr<Control> control_;
  bool released_ = false;  // the last wait was held and released: the write goes on
};

// Peer targets dial this machine's gateway `local`, its writes held through `control`.
P2pDialer through_held_pipe(WslGateway local, std::shared_ptr<HeldWrites::Control> control) {
  return [local, control](const P2pTarget&) -> asio::awaitable<Result<GatewayTransport>> {
    Result<GatewayTransport> dialled = co_await dial_gateway(LocalTarget{}, local, {});
    if (dialled) dialled->writer = std::make_unique<HeldWrites>(std::move(dialled->writer), control);
    co_return dialled;
  };
}

// Whether `done` came true within about five seconds (it is polled).
bool until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

asio::awaitable<std::optional<Result<std::string, std::string>>> echo_on_held(GatewayManager& m, int n) {
  Json params{{"n", n}};
  co_return co_await gw_request(m, "held", "test.echo", std::move(params), std::nullopt);
}

// A manager whose "held" machine is reached through a pipe `control` can hold and fail writes on,
// connected with the page listening.
class HeldGatewayE2E : public GatewayE2E {
 protected:
  std::unique_ptr<GatewayManager> connect_held(std::shared_ptr<HeldWrites::Control> control) {
    auto manager = std::make_unique<GatewayManager>(
        rt_, GatewayManagerOptions{
                 .clock = &clock_,
                 .p2p = through_held_pipe(WslGateway{testkit::standin_gw_path(), data_.path()}, std::move(control)),
                 .wsl = std::nullopt});
    events_->set_channel(page_);
    run_void(gateway_connect(*manager, "held", P2pTarget{}, events_->sink()));
    EXPECT_TRUE(page_->wait_method("gateway.connected"));
    return manager;
  }
};

// A write that carried several requests fails: each of them ends once, with the write's error.
TEST_F(HeldGatewayE2E, AFailedGatheredWriteFailsEachOfItsRequestsWithItsError) {
  auto control = std::make_shared<HeldWrites::Control>();
  auto held = connect_held(control);
  GatewayManager& manager = *held;
  auto call = [&](int n) { return asio::co_spawn(rt_.executor(), echo_on_held(manager, n), asio::use_future); };

  control->hold = true;
  auto first = call(0);  // its write is held: the requests after it queue up behind it
  ASSERT_TRUE(until([&] { return control->held == 1; }));
  std::vector<std::future<std::optional<Result<std::string, std::string>>>> gathered;
  for (int i = 1; i <= 3; ++i) gathered.push_back(call(i));
  auto handles = run(manager.lookup("held"));
  ASSERT_TRUE(handles);
  ASSERT_TRUE(until([&] { return handles->requests->size() == 3; }));
  control->release.notify_one();  // the first goes out; the three go together, held
  ASSERT_TRUE(until([&] { return control->held == 2; }));
  control->fail = true;
  control->release.notify_one();

  for (auto& f : gathered) {
    ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
    auto r = std::move(*f.get());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Json::parse(r.error()), (Json{{"type", "transport"}, {"message", "write failed: Broken pipe"}}));
  }
  ASSERT_EQ(first.wait_for(wait_limit), std::future_status::ready);
  control->hold = false;
  control->fail = false;
  control->release.notify_one();
  // The manager's actors end on the runtime before it goes: the connection redials after the
  // failed write, and an actor left parked there would outlive the test.
  run_void(gateway_shutdown(manager));
}

// 0 when `call` ended first, 1 when its caller gave up first.
template <class T>
asio::awaitable<int> unless_given_up(asio::awaitable<T> call, Notify& give_up) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(call) || give_up.notified());
  co_return static_cast<int>(r.index());
}

// Requests gathered into one write whose callers give up before the stream takes any of it are
// never sent, the first of the write as well as one behind it; the others of the write are.
TEST_F(HeldGatewayE2E, RequestsAbandonedBeforeTheirWriteBeginsNeverReachTheGateway) {
  auto control = std::make_shared<HeldWrites::Control>();
  auto held = connect_held(control);
  GatewayManager& manager = *held;
  ASSERT_TRUE(control_.wait_ready(wait_limit).ok());
  auto call = [&](int n) { return asio::co_spawn(rt_.executor(), echo_on_held(manager, n), asio::use_future); };
  Notify give_up_first, give_up_third;

  control->hold = true;
  auto before = call(0);  // its write is held: the next three queue behind it
  ASSERT_TRUE(until([&] { return control->held == 1; }));
  auto first = asio::co_spawn(rt_.executor(), unless_given_up(echo_on_held(manager, 1), give_up_first), asio::use_future);
  auto second = call(2);
  auto third = asio::co_spawn(rt_.executor(), unless_given_up(echo_on_held(manager, 3), give_up_third), asio::use_future);
  auto handles = run(manager.lookup("held"));
  ASSERT_TRUE(handles);
  ASSERT_TRUE(until([&] { return handles->requests->size() == 3; }));
  control->release.notify_one();  // the three are gathered into one write, held before any byte
  ASSERT_TRUE(until([&] { return control->held == 2; }));
  give_up_first.notify_one();
  give_up_third.notify_one();
  ASSERT_EQ(first.wait_for(wait_limit), std::future_status::ready);
  ASSERT_EQ(third.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(third.get(), 1);

  control->hold = false;
  control->release.notify_one();
  for (auto* f : {&before, &second}) {
    ASSERT_EQ(f->wait_for(wait_limit), std::future_status::ready);
    auto r = std::move(*f->get());
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Answered after everything written before it: the gateway has read all it was sent.
  auto after = call(4);
  ASSERT_EQ(after.wait_for(wait_limit), std::future_status::ready);
  ASSERT_TRUE(after.get()->ok());
  auto received = control_.send({{"op", "wait_received"}, {"method", "test.echo"}, {"count", 4}, {"timeout_ms", 1}});
  ASSERT_TRUE(received.ok()) << received.error();
  EXPECT_EQ((*received)["received"], 3);  // 0, 2 and 4
  run_void(gateway_shutdown(manager));
}

// An attach whose caller gave up before its line went out leaves no subscription behind: the
// next connection does not attach it either.
TEST_F(HeldGatewayE2E, AnAttachAbandonedBeforeItsWriteIsNotReattachedAfterAReconnect) {
  auto control = std::make_shared<HeldWrites::Control>();
  auto held = connect_held(control);
  GatewayManager& manager = *held;
  ASSERT_TRUE(control_.wait_ready(wait_limit).ok());
  Notify give_up;
  control->hold = true;
  auto before = asio::co_spawn(rt_.executor(), echo_on_held(manager, 0), asio::use_future);
  ASSERT_TRUE(until([&] { return control->held == 1; }));
  auto attach = asio::co_spawn(
      rt_.executor(),
      unless_given_up(gateway_request(manager, "held", "session.attach",
                                      Json{{"subscription_id", "s-gone"}, {"session_id", "A"}}, "page-1"),
                      give_up),
      asio::use_future);
  auto handles = run(manager.lookup("held"));
  ASSERT_TRUE(handles);
  ASSERT_TRUE(until([&] { return handles->requests->size() == 1; }));
  control->release.notify_one();  // the attach is taken and its write held before any byte
  ASSERT_TRUE(until([&] { return control->held == 2; }));
  give_up.notify_one();
  ASSERT_EQ(attach.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(attach.get(), 1);
  control->hold = false;
  control->release.notify_one();
  ASSERT_EQ(before.wait_for(wait_limit), std::future_status::ready);
  ASSERT_TRUE(before.get()->ok());

  auto first = control_.status();
  ASSERT_TRUE(first.ok());
  const auto from = page_->size();
  (void)control_.send({{"op", "restart"}}, 1s);  // a pipe gw ends; the client dials a new one
  ASSERT_TRUE(page_->wait_method("gateway.connection_error", from));
  advance(500ms);  // the first backoff
  ASSERT_TRUE(page_->wait_method("gateway.connected", from));
  ASSERT_TRUE(control_.wait_ready(wait_limit, first->value("instance", std::string())).ok());
  // Re-attaches go out before requests: once this is answered, any would have been received.
  auto after = asio::co_spawn(rt_.executor(), echo_on_held(manager, 1), asio::use_future);
  ASSERT_EQ(after.wait_for(wait_limit), std::future_status::ready);
  ASSERT_TRUE(after.get()->ok());
  EXPECT_TRUE(testkit::received_requests(data_.path(), "session.attach").empty());
  run_void(gateway_shutdown(manager));
}

TEST_F(GatewayE2E, InvalidUtf8LineIsRepairedNotAReconnectLoop) {
  connect();
  auto first = control_.status();
  // A notification whose string holds the byte 0xFF.
  const std::string line = R"({"method":"event","params":{"subscription_id":"x","text":"a)" "\xFF" R"(b"}})" "\n";
  std::string hex;
  for (unsigned char ch : line) {
    static const char* digits = "0123456789abcdef";
    hex += digits[ch >> 4];
    hex += digits[ch & 15];
  }
  const auto before = page_->size();
  ASSERT_TRUE(control_.send({{"op", "raw"}, {"hex", hex}}).ok());
  auto got = page_->wait_event([](const Json& e) { return e["method"] == "event"; }, before);
  ASSERT_TRUE(got);
  EXPECT_EQ(page_->events()[*got]["params"]["text"], "a\xEF\xBF\xBD" "b");
  // The same connection goes on serving.
  EXPECT_TRUE(request("system.status").ok());
  auto now = control_.status();
  ASSERT_TRUE(first.ok() && now.ok());
  EXPECT_EQ(first->value("instance", std::string()), now->value("instance", std::string()));
  for (const auto& e : page_->events()) EXPECT_NE(e["method"], "gateway.connection_error");
}

TEST_F(GatewayE2E, AbandonedCallEndsAtOnce) {
  connect();
  ASSERT_TRUE(control_.set_rule("x.drop", {{"drop", true}}).ok());
  // The caller gives up after a moment of real time; the manual clock (and so the request's
  // own deadline) never moves.
  auto body = [](GatewayManager& m) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer give_up(co_await asio::this_coro::executor, 50ms);
    auto call = gateway_request(m, "local", "x.drop", Json::object(), std::nullopt);
    auto wait = give_up.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(call) || std::move(wait));
    co_return static_cast<int>(r.index());
  };
  auto f = asio::co_spawn(rt_.executor(), body(*manager_), asio::use_future);
  ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(f.get(), 1);
  EXPECT_TRUE(request("system.status").ok());
}

TEST_F(GatewayE2E, HandshakeOutcomes) {
  struct Case {
    const char* name;
    Json scenario;
    const char* fatal_message;  // null: the connection goes on
    bool mismatch_event;
  };
  const Case cases[] = {
      {"hello rejected", {{"methods", {{"hello", {{"error", {{"code", 5}}}}}}}}, "gateway rejected hello: hello rejected", false},
      {"hello rejected with text", {{"methods", {{"hello", {{"error", {{"code", 5}, {"message", "no"}}}}}}}},
       "gateway rejected hello: no", false},
      {"protocol 2", {{"hello", {{"protocol", 2}}}}, "protocol mismatch: client=1, gateway=2", true},
      {"protocol as text", {{"hello", {{"protocol", "1"}}}}, "hello response missing `protocol` field", false},
      {"no hello method", {{"methods", {{"hello", {{"error", {{"code", -32601}}}, {"times", 1}}}}}}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("palv-gwh");
    testkit::write_scenario(dir.path(), c.scenario);
    auto page = std::make_shared<PageRecorder>();
    auto events = GwEvents::create(rt_.executor());
    events->set_channel(page);
    GatewayManager manager(
        rt_, GatewayManagerOptions{.clock = &clock_, .p2p = {}, .wsl = WslGateway{testkit::standin_gw_path(), dir.path()}});
    run_void(gateway_connect(manager, "local", LocalTarget{}, events->sink()));
    if (c.fatal_message) {
      auto end = page->wait_method("gateway.connection_error");
      ASSERT_TRUE(end);
      EXPECT_EQ(page->events()[*end]["params"], (Json{{"fatal", true}, {"message", c.fatal_message}}));
      // The mismatch event, when there is one, comes before the end.
      std::optional<Json> mismatch;
      for (const auto& e : page->events()) {
        if (e["method"] == "gateway.protocol_mismatch") mismatch = e["params"];
      }
      EXPECT_EQ(mismatch.has_value(), c.mismatch_event);
      if (mismatch) {
        EXPECT_EQ(*mismatch, (Json{{"client", 1}, {"gateway", 2}}));
      }
      // The actor has stopped: requests find no one.
      auto r = run(gw_request(manager, "local", "system.status", Json::object(), std::nullopt));
      EXPECT_EQ(r.error(), R"({"host_id":"local","type":"not_connected"})");
    } else {
      // A gateway without hello is too old: announced with null, blocked, still connected.
      auto connected = page->wait_method("gateway.connected");
      ASSERT_TRUE(connected);
      EXPECT_TRUE(page->events()[*connected]["params"].is_null());
      auto compat = page->wait_method("gateway.compat");
      EXPECT_EQ(page->events()[*compat]["params"]["state"], "too_old");
      auto r = run(gw_request(manager, "local", "session.list", Json::object(), std::nullopt));
      EXPECT_EQ(r.error(), R"({"expected":"0.1.1","gateway":null,"type":"incompatible"})");
      // Allowed while blocked: it reaches the gateway, which answers it.
      auto update = run(gw_request(manager, "local", "gateway.update_status", Json::object(), std::nullopt));
      ASSERT_TRUE(update.ok()) << update.error();
      EXPECT_EQ(Json::parse(update.value())["state"], "idle");
    }
  }
}

TEST_F(GatewayE2E, FailingDialBacksOffAndDialNowCutsTheWait) {
  ::setenv("WSL_STANDIN_MODE", "exit:1", 1);  // wsl.exe starts and ends at once
  register_page(page_, "page-1");
  run_void(gateway_connect(*manager_, "local", LocalTarget{}, events_->sink()));
  std::size_t from = 0;
  for (auto expected : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}) {
    SCOPED_TRACE(expected.count());
    auto e = page_->wait_method("gateway.connection_error", from);
    ASSERT_TRUE(e);
    // The child ends before or after hello is written: either text, never fatal.
    const Json params = page_->events()[*e]["params"];
    EXPECT_EQ(params["fatal"], false);
    EXPECT_EQ(params["needs_sign_in"], false);
    EXPECT_TRUE(params["message"] == "connection closed during hello" ||
                params["message"] == "failed to send hello: Broken pipe")
        << params.dump();
    from = *e + 1;
    ASSERT_TRUE(clock_.wait_for_sleepers(1, wait_limit));
    EXPECT_EQ(*clock_.next_deadline() - clock_.steady_now(), expected);
    clock_.advance(expected);
  }
  // The same target again while the actor waits: it dials at once and the wait starts over.
  auto e = page_->wait_method("gateway.connection_error", from);
  ASSERT_TRUE(e);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, wait_limit));
  ::unsetenv("WSL_STANDIN_MODE");
  run_void(gateway_connect(*manager_, "local", LocalTarget{}, events_->sink()));
  ASSERT_TRUE(page_->wait_method("gateway.connected", *e));
}

// An event sink that keeps `token` alive for as long as some actor holds a copy of it.
EventSink sink_holding(EventSink inner, std::shared_ptr<int> token) {
  return [inner = std::move(inner), token = std::move(token)](GwEvent e) { inner(std::move(e)); };
}

TEST_F(GatewayE2E, AShutdownUnwindsEveryActorAndStartsNoMore) {
  register_page(page_, "page-1");
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  // One actor connected (parked on its reads and its health ticker), one refused (parked on
  // its backoff): only the runtime could wake either of them.
  run_void(gateway_connect(*manager_, "local", LocalTarget{}, sink_holding(events_->sink(), token)));
  ASSERT_TRUE(page_->wait_method("gateway.connected"));
  run_void(gateway_connect(*manager_, "far", SshTarget{"/srv/gw"}, sink_holding(events_->sink(), token)));
  ASSERT_TRUE(page_->wait_event([](const Json& e) { return e["host_id"] == "far" && e["method"] == "gateway.connection_error"; }));
  token.reset();
  ASSERT_FALSE(held.expired());

  run_void(gateway_shutdown(*manager_));
  EXPECT_TRUE(held.expired()) << "an actor frame outlived the shutdown";
  auto gone = request("system.status");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), R"({"host_id":"local","type":"not_connected"})");

  // A connect after the shutdown keeps nothing and dials nothing.
  auto late = std::make_shared<int>(0);
  const std::weak_ptr<int> late_held = late;
  run_void(gateway_connect(*manager_, "local", LocalTarget{}, sink_holding(events_->sink(), std::move(late))));
  EXPECT_TRUE(late_held.expired());
  EXPECT_FALSE(run(gateway_target(*manager_, "local")).has_value());
}

TEST_F(GatewayE2E, NewTargetRedialsAtOnce) {
  connect();
  const auto before = page_->size();
  run_void(gateway_connect(*manager_, "local", SshTarget{"/srv/gw"}, events_->sink()));
  auto redial = page_->wait_method("gateway.connection_error", before);
  ASSERT_TRUE(redial);
  EXPECT_EQ(page_->events()[*redial]["params"],
            (Json{{"fatal", false}, {"message", "reconnecting to the machine's new address"}}));
  auto refused = page_->wait_method("gateway.connection_error", *redial + 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(page_->events()[*refused]["params"]["message"],
            "connect failed: installing over ssh is not available on Windows \u2014 connect a machine with a pairing code");
  auto target = run(gateway_target(*manager_, "local"));
  ASSERT_TRUE(target);
  EXPECT_TRUE(std::holds_alternative<SshTarget>(*target));
  EXPECT_FALSE(run(gateway_target(*manager_, "p2p:never")).has_value());
}

TEST_F(GatewayE2E, TransientDetachIsRetriedUntilTheGatewayDelivers) {
  connect();
  ASSERT_TRUE(run(gateway_request(*manager_, "local", "session.attach",
                                  Json{{"subscription_id", "s1"}, {"session_id", "A"}}, "page-1"))
                  .ok());
  ASSERT_TRUE(run(gateway_request(*manager_, "local", "session.attach",
                                  Json{{"subscription_id", "s2"}, {"session_id", "B"}}, "page-1"))
                  .ok());
  ASSERT_TRUE(control_.detach("s1", "restarting").ok());
  ASSERT_TRUE(control_.detach("s2", "session_gone").ok());
  ASSERT_TRUE(page_->wait_event([](const Json& e) {
    return e["method"] == "detached" && e["params"]["subscription_id"] == "s2";
  }));
  advance(500ms, 2);  // the retry timer and the health ticker
  ASSERT_TRUE(control_.wait_received("session.attach", 3, wait_limit).ok());
  auto attaches = testkit::received_requests(data_.path(), "session.attach");
  ASSERT_EQ(attaches.size(), 3u);
  EXPECT_EQ(attaches[2]["params"]["subscription_id"], "s1");
  // The re-attach (since_seq 0) brought a replay: no further retry; and s2 ended for good.
  EXPECT_EQ(attaches[2]["params"]["since_seq"], 0);
  auto detached = page_->wait_event([](const Json& e) {
    return e["method"] == "detached" && e["params"]["subscription_id"] == "s1";
  });
  ASSERT_TRUE(detached);
  ASSERT_TRUE(page_->wait_event([](const Json& e) {
    return e["method"] == "replay" && e["params"]["subscription_id"] == "s1";
  }, *detached));
  clock_.advance(8s);
  EXPECT_TRUE(request("system.status").ok());
  EXPECT_EQ(testkit::received_requests(data_.path(), "session.attach").size(), 3u);
}


// The client uses the stand-in as a person would: a chat with "echo" whose prompt streams
// back, a command approved and run, and the chat with its history after the gw restarts.
TEST_F(GatewayE2E, EchoChatThroughTheStandInSurvivesARestart) {
  testkit::TempDir home("palv-gwh");
  std::filesystem::create_directories(home.path() / "project");
  const std::string project = std::filesystem::canonical(home.path() / "project").string();
  testkit::write_scenario(data_.path(), {{"workspace_root", home.path().string()}, {"echo", {{"pace_ms", 1}}}});
  connect();
  // The payload of a live event, or null for anything else on the page's channel.
  auto payload = [](const Json& e) -> Json {
    if (e.value("method", "") != "event" || !e["params"].is_object() || !e["params"]["event"].is_object()) return nullptr;
    return e["params"]["event"].value("payload", Json());
  };
  auto payload_is = [payload](const std::string& type) {
    return [payload, type](const Json& e) { return payload(e).is_object() && payload(e)["type"] == type; };
  };

  auto created = request("session.create", {{"workspace_path", project}, {"agent_id", "echo"}}, "page-1");
  ASSERT_TRUE(created.ok()) << created.error();
  const std::string id = Json::parse(created.value())["session"]["id"];
  ASSERT_TRUE(request("session.attach", {{"subscription_id", "chat"}, {"session_id", id}, {"level", "full"}}, "page-1").ok());
  ASSERT_TRUE(page_->wait_method("snapshot"));

  // The prompt comes back in deltas.
  ASSERT_TRUE(request("session.prompt", {{"session_id", id}, {"content", {{{"type", "text"}, {"text", "echo me back"}}}}},
                      "page-1").ok());
  auto answered = page_->wait_event(payload_is("turn_completed"));
  ASSERT_TRUE(answered);
  std::string streamed;
  for (const auto& e : page_->events()) {
    const Json p = payload(e);
    if (p.is_object() && p["type"] == "item_delta") streamed += p["delta"].value("text", "");
  }
  EXPECT_EQ(streamed, "echo me back");

  // A command waits for the approval, then really runs in the chat's folder.
  ASSERT_TRUE(request("session.prompt",
                      {{"session_id", id}, {"content", {{{"type", "text"}, {"text", "run: pwd; echo ran > proof.txt"}}}}},
                      "page-1").ok());
  auto asked = page_->wait_event(payload_is("approval_requested"), *answered);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "project" / "proof.txt"));
  const Json approval = page_->events()[*asked]["params"]["event"]["payload"]["request"];
  ASSERT_TRUE(request("approval.respond", {{"approval_id", approval["id"]}, {"decision", {{"type", "allow"}, {"scope", {{"type", "once"}}}}}},
                      "page-1").ok());
  auto ran = page_->wait_event([&](const Json& e) {
    return payload_is("item_completed")(e) && e["params"]["event"]["payload"]["item"]["type"] == "command_exec";
  }, *asked);
  ASSERT_TRUE(ran);
  EXPECT_EQ(page_->events()[*ran]["params"]["event"]["payload"]["item"]["output"], project + "\n");
  EXPECT_EQ(testkit::read_file(home.path() / "project" / "proof.txt"), "ran\n");
  auto idle = page_->wait_event([&](const Json& e) { return payload_is("state_changed")(e) && payload(e)["state"] == "idle"; },
                                *ran);
  ASSERT_TRUE(idle);
  const std::uint64_t last_seq = page_->events()[*idle]["params"]["seq"];

  // The gw restarts; the client dials a new one, which knows the chat and its history.
  auto first = control_.status();
  ASSERT_TRUE(first.ok());
  const auto before = page_->size();
  (void)control_.send({{"op", "restart"}}, 1s);
  ASSERT_TRUE(page_->wait_method("gateway.connection_error", before));
  advance(500ms);
  ASSERT_TRUE(page_->wait_method("gateway.connected", before));
  ASSERT_TRUE(control_.wait_ready(wait_limit, first->value("instance", std::string())).ok());
  auto listed = request("session.list", Json::object(), "page-1");
  ASSERT_TRUE(listed.ok()) << listed.error();
  const Json sessions = Json::parse(listed.value())["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], id);
  EXPECT_EQ(sessions[0]["last_seq"], last_seq);
  auto history = request("session.events", {{"session_id", id}, {"after_seq", 0}, {"max_bytes", 1 << 20}, {"offset", nullptr}});
  ASSERT_TRUE(history.ok()) << history.error();
  const Json events = Json::parse(history.value())["events"];
  ASSERT_EQ(events.size(), last_seq);
  bool command_kept = false;
  for (const auto& e : events) {
    const Json& p = e["payload"];
    command_kept = command_kept || (p["type"] == "item_completed" && p["item"]["type"] == "command_exec" &&
                                    p["item"]["output"] == project + "\n");
  }
  EXPECT_TRUE(command_kept);
}

TEST_F(GatewayE2E, HostileLinesAreDroppedAndTheConnectionGoesOn) {
  connect();
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    const char* name;
    std::string line;  // written as is, then "\n"
  };
  const Case cases[] = {
      {"deep notification", R"({"method":"event","params":)" + deep + "}"},
      {"deep top-level array", deep},
      {"number out of range", R"({"method":"event","params":{"subscription_id":"x","n":1e400}})"},
      {"NUL after the value", std::string(R"({"id":999999,"result":1})") + '\0' + "garbage"},
      {"NUL inside a string", std::string(R"({"method":"event","params":{"t":")") + '\0' + "\"}}"},
      {"a banner", "Welcome to gw! Type help for help."},
      {"a text id", R"({"id":"5"})"},
      {"a negative id", R"({"id":-1})"},
      {"a blank line", ""},
      {"invalid UTF-8 outside a string", "\xFF\xFE{}"},
  };
  auto first = control_.status();
  ASSERT_TRUE(first.ok());
  std::uint64_t waits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request is in flight when the line comes; it is answered afterwards all the same.
    auto in_flight = start("test.wait", Json{{"ms", 300}});
    ASSERT_TRUE(control_.wait_received("test.wait", ++waits, wait_limit).ok());
    ASSERT_TRUE(control_.send({{"op", "raw"}, {"hex", to_hex(c.line + "\n")}}).ok());
    ASSERT_EQ(in_flight.wait_for(wait_limit), std::future_status::ready);
    auto waited = in_flight.get();
    ASSERT_TRUE(waited->ok()) << waited->error();
    auto r = request("system.status");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  auto now = control_.status();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(first->value("instance", std::string()), now->value("instance", std::string()));
  for (const auto& e : page_->events()) {
    EXPECT_NE(e["method"], "gateway.connection_error") << e.dump();
    EXPECT_NE(e["method"], "event") << e.dump().substr(0, 200);  // none of the lines is a good event
  }
}

TEST_F(GatewayE2E, ForgetEndsQuietlyAndCallersAreNotConnected) {
  testkit::write_scenario(data_.path(), {{"methods", {{"x.drop", {{"drop", true}}}}}});
  register_page(page_, "page-1");
  std::optional<std::string> instance;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto from = page_->size();
    run_void(gateway_connect(*manager_, "local", LocalTarget{}, events_->sink()));
    ASSERT_TRUE(page_->wait_method("gateway.connected", from));
    auto ready = control_.wait_ready(wait_limit, instance);
    ASSERT_TRUE(ready.ok()) << ready.error();
    instance = ready->value("instance", std::string());
    auto pending = start("x.drop", Json::object());
    ASSERT_TRUE(control_.wait_received("x.drop", 1, wait_limit).ok());
    EXPECT_TRUE(run(gateway_forget(*manager_, "local")));
    ASSERT_EQ(pending.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(pending.get()->error(), R"({"host_id":"local","type":"not_connected"})");
    EXPECT_EQ(request("system.status").error(), R"({"host_id":"local","type":"not_connected"})");
    EXPECT_FALSE(run(gateway_forget(*manager_, "local")));
  }
  // A new actor's connection comes after whatever the forgotten ones could still have said.
  const auto last = page_->size();
  run_void(gateway_connect(*manager_, "local", LocalTarget{}, events_->sink()));
  ASSERT_TRUE(page_->wait_method("gateway.connected", last));
  for (const auto& e : page_->events()) EXPECT_NE(e["method"], "gateway.connection_error") << e.dump();
}

TEST_F(GatewayE2E, NewTargetDuringTheVersionProbeIsNotHeldBack) {
  // A shipped gw whose --version takes its time; the version is not cached yet.
  testkit::TempDir shipped("palv-slowgw");
  const auto started = shipped.path() / "started";
  const auto gw = shipped.path() / "gw";
  std::ofstream(gw) << "#!/bin/sh\ntouch '" << started.string() << "'\nsleep 2\necho 'gw "
                    << testkit::standin_gw_version() << "'\n";
  std::filesystem::permissions(gw, std::filesystem::perms::owner_all);
  palv::detail::set_shipped_gw_dir_for_tests(shipped.path());
  palv::detail::reset_shipped_gw_cache_for_tests();
  struct Restore {
    ~Restore() {
      palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
      palv::detail::reset_shipped_gw_cache_for_tests();
    }
  } restore;

  register_page(page_, "page-1");
  run_void(gateway_connect(*manager_, "local", LocalTarget{}, events_->sink()));
  const auto limit = std::chrono::steady_clock::now() + wait_limit;
  while (!std::filesystem::exists(started)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(10ms);
  }
  run_void(gateway_connect(*manager_, "local", SshTarget{"/srv/gw"}, events_->sink()));
  auto redial = page_->wait_event([](const Json& e) {
    return e["method"] == "gateway.connection_error" &&
           e["params"]["message"] == "reconnecting to the machine's new address";
  });
  ASSERT_TRUE(redial);
  auto refused = page_->wait_method("gateway.connection_error", *redial + 1);
  ASSERT_TRUE(refused);
  // The abandoned session never announced itself, neither before the redial nor after.
  for (const auto& e : page_->events()) {
    EXPECT_NE(e["method"], "gateway.compat") << e.dump();
    EXPECT_NE(e["method"], "gateway.connected") << e.dump();
  }
}

// Takes a queue's messages until a page's reload notice; that page.
asio::awaitable<std::string> next_reload_notice(std::shared_ptr<RequestQueue> queue) {
  for (;;) {
    auto message = co_await queue->receive();
    if (!message.ok()) co_return "(the queue closed)";
    if (const auto* reloaded = std::get_if<PageReloaded>(&message.value())) co_return reloaded->page;
  }
}

// The registration waits for room in a full queue, up to its limit; then it answers all the
// same, says why it waited, and its notice still reaches the queue once there is room.
TEST_F(GatewayE2E, PageRegistrationWaitsForAFullQueueOnlyUpToItsLimit) {
  ::setenv("WSL_STANDIN_MODE", "exit:1", 1);  // the gateway never connects
  struct Unset {
    ~Unset() { ::unsetenv("WSL_STANDIN_MODE"); }
  } unset;
  register_page(page_, "page-1");
  run_void(gateway_connect(*manager_, "local", LocalTarget{}, events_->sink()));
  ASSERT_TRUE(page_->wait_method("gateway.connection_error"));
  // More requests than the queue holds; every caller gives up at its deadline, and the ones
  // already queued stay there, as the actor reads its queue only while connected.
  constexpr std::size_t calls = request_queue_capacity + 44;
  std::vector<std::future<std::optional<Result<std::string, std::string>>>> pending;
  for (std::size_t i = 0; i < calls; ++i) pending.push_back(start("system.status", Json::object()));
  advance(8s, calls + 1);  // every deadline and the actor's backoff
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(p.get()->error(), R"({"host_id":"local","ms":8000,"type":"timeout"})");
  }
  auto reloaded = std::make_shared<PageRecorder>();
  LogCapture logs;
  auto registered = asio::co_spawn(rt_.executor(), gw_events_register(*events_, *manager_, reloaded, "page-2"),
                                   asio::use_future);
  advance(page_registration_queue_wait - 1ms, 2);  // the actor's backoff and the registration's wait
  EXPECT_EQ(registered.wait_for(50ms), std::future_status::timeout) << "it waits for room";
  clock_.advance(1ms);
  ASSERT_EQ(registered.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(registered.get(), "null");
  EXPECT_TRUE(logs.find("page registration: a machine is not reading its requests; its reload notice waits on"));
  auto queues = run(manager_->all_queues());
  ASSERT_EQ(queues.size(), 1u);
  auto notice = asio::co_spawn(rt_.executor(), next_reload_notice(queues[0]), asio::use_future);
  ASSERT_EQ(notice.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(notice.get(), "page-2");
}

}  // namespace
}  // namespace palv::gateway
