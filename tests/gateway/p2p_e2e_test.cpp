// Whole-program tests of the relay road: the stand-in gw serves the protocol to the loopback
// relay with its own key and a pairing token; the client's actor dials it from the pairing
// string the gw printed, through the process's shared endpoint.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/runtime.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "gateway/p2p_transport.hpp"
#include "gateway/page_registration.hpp"
#include "gateway/request.hpp"
#include "gateway/child_process.hpp"
#include "gateway/standins.hpp"
#include "machines/pairing.hpp"
#include "machines/shared_endpoint.hpp"
#include "relay/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace palv::gateway {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
constexpr auto wait_limit = 20s;

// Every gateway event of the test's hosts, waited for with a bound.
class EventLog {
 public:
  EventSink sink() {
    return [this](GwEvent e) {
      std::lock_guard lock(m_);
      events_.push_back(Json{{"host_id", e.host_id}, {"method", e.method}, {"params", e.params}});
      cv_.notify_all();
    };
  }
  std::optional<Json> wait_method(const std::string& method) {
    std::unique_lock lock(m_);
    std::optional<Json> found;
    cv_.wait_for(lock, wait_limit, [&] {
      for (const auto& e : events_) {
        if (e["method"] == method) {
          found = e["params"];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

class P2pE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = P2pDialEnvironment{
        .signed_in = [this] { return signed_in_.load(); },
        .is_configured_relay =
            [this](const Url& url) {
              std::lock_guard lock(config_mutex_);
              return std::find(configured_.begin(), configured_.end(), url.href()) != configured_.end();
            },
        .bind_endpoint = [this](std::vector<Url> relays) { return shared_.bind_relay_endpoint(std::move(relays)); },
    };
    manager_ = std::make_unique<GatewayManager>(GatewayManagerOptions{.executor = rt_.executor(),
                                                                      .blocking = rt_.blocking_executor(),
                                                                      .clock = &real_clock(),
                                                                      .p2p = make_p2p_dialer(env_)});
  }

  // One dial alone: "connected" or its error text.
  asio::awaitable<std::string> dial_p2p_for_test(P2pTarget target) {
    auto dialled = co_await dial_p2p(target, env_);
    co_return dialled ? std::string("connected") : dialled.error();
  }
  void TearDown() override {
    manager_.reset();
    rt_.stop();
  }

  // Starts `gw p2p --enable` on the relay and returns the pairing string it prints.
  std::string start_gw(const Json& scenario = Json::object()) {
    testkit::write_scenario(data_.path(), scenario);
    auto child = testkit::ChildProcess::start(testkit::ChildOptions{
        .argv = {testkit::standin_gw_path(), "p2p", "--enable", "--relay-url", relay_.url(), "--data-dir", data_.path().string()},
        .env = {},
        .stderr_path = (data_.path() / "stderr.log").string()});
    EXPECT_TRUE(child.ok());
    gw_ = std::move(child).value();
    auto line = gw_->read_line(wait_limit);
    EXPECT_TRUE(line.has_value()) << "the gw printed no pairing string";
    return line.value_or("");
  }

  static P2pTarget target_of(const std::string& pairing) {
    auto decoded = machines::decode_pairing(pairing);
    EXPECT_TRUE(decoded.ok()) << (decoded ? "" : decoded.error());
    P2pTarget target;
    for (auto& url : decoded->relays) target.relays.push_back(std::make_shared<const Url>(url));
    target.token = decoded->token;
    target.endpoint_id = decoded->endpoint_id.bytes;
    return target;
  }

  static std::string host_of(const P2pTarget& target) {
    return "p2p:" + machines::EndpointId{target.endpoint_id}.text();
  }

  void connect(const P2pTarget& target) {
    auto f = asio::co_spawn(rt_.executor(), gateway_connect(*manager_, host_of(target), target, log_.sink()),
                            asio::use_future);
    ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
    f.get();
  }

  Result<std::string, std::string> request(const std::string& host, std::string method, Json params) {
    auto body = [](GatewayManager& m, std::string h, std::string me,
                   Json p) -> asio::awaitable<std::optional<Result<std::string, std::string>>> {
      co_return co_await gw_request(m, std::move(h), std::move(me), std::move(p), std::nullopt);
    };
    auto f = asio::co_spawn(rt_.executor(), body(*manager_, host, std::move(method), std::move(params)),
                            asio::use_future);
    if (f.wait_for(wait_limit) != std::future_status::ready) {
      ADD_FAILURE() << "request did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }

  testkit::RelayServer relay_;
  testkit::TempDir data_{"palv-p2pe"};
  std::unique_ptr<testkit::ChildProcess> gw_;
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  machines::SharedEndpoint shared_{rt_.executor(), [] { return Result<machines::RelayKey>(machines::RelayKey::generate()); }};
  std::atomic<bool> signed_in_{false};
  std::mutex config_mutex_;
  std::vector<std::string> configured_;
  EventLog log_;
  P2pDialEnvironment env_;
  std::unique_ptr<GatewayManager> manager_;
};

TEST_F(P2pE2E, APairedGatewayAnswersOverTheRelayWithoutTheRelaySeeingPlaintext) {
  const std::string pairing = start_gw();
  const P2pTarget target = target_of(pairing);
  ASSERT_TRUE(target.token.has_value());
  // Signed out, with a token and a relay that is not configured: the dial goes ahead.
  connect(target);
  auto connected = log_.wait_method("gateway.connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["protocol"], 1);

  const Json payload{{"marker", "a-very-private-payload"}};
  auto echoed = request(host_of(target), "test.echo", payload);
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(Json::parse(echoed.value()), payload);

  // The gw heard the auth with its token first (id 1), then the hello (id 2).
  auto received = testkit::read_received(data_.path());
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received[0].line, R"({"id":1,"method":"auth","params":{"token":")" + *target.token + R"("}})");
  EXPECT_EQ(received[1].frame.value()["method"], "hello");
  EXPECT_EQ(received[1].frame.value()["id"], 2);

  const std::string seen = relay_.spliced_bytes();
  EXPECT_FALSE(seen.empty());
  for (const std::string& secret : {std::string("a-very-private-payload"), *target.token, std::string("hello"),
                                    std::string("palvenor-gw/1")}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
  // The shared endpoint was bound once, with this target's relay.
  ASSERT_EQ(shared_.known_relays().size(), 1u);
  EXPECT_EQ(shared_.known_relays()[0].href(), relay_.url());
}

TEST_F(P2pE2E, AuthOutcomesOnRelayTargets) {
  struct Case {
    const char* name;
    Json scenario;
    bool account_mode;
    std::string message;
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"a wrong token", Json::object(), false, "gateway rejected token (authentication failed)", true},
      {"an account this machine is not linked to", Json{{"auth", {{"account", "not_linked"}}}}, true,
       "Sign in with the account this machine is linked to", true},
      {"an account check that failed", Json{{"auth", {{"account", "check_failed"}}}}, true,
       "Couldn't check your account \u2014 try again", false},
  };
  signed_in_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    P2pTarget target = target_of(start_gw(c.scenario));
    if (c.account_mode) {
      target.token.reset();
    } else {
      target.token = "not-the-token";
    }
    auto f = asio::co_spawn(rt_.executor(), gateway_connect(*manager_, host_of(target), target, log.sink()),
                            asio::use_future);
    ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
    auto failed = log.wait_method("gateway.connection_error");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["message"], c.message);
    EXPECT_EQ((*failed)["fatal"], c.fatal);
    auto f2 = asio::co_spawn(rt_.executor(), gateway_forget(*manager_, host_of(target)), asio::use_future);
    ASSERT_EQ(f2.wait_for(wait_limit), std::future_status::ready);
    gw_.reset();
  }
}

TEST_F(P2pE2E, TheSignInRuleHoldsBeforeAnythingGoesOnTheNetwork) {
  const P2pTarget paired = target_of(start_gw());
  struct Case {
    const char* name;
    bool token;
    bool configured;
  };
  const std::vector<Case> refused = {
      {"an account machine (no token)", false, false},
      {"a paired machine on a configured relay", true, true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    P2pTarget target = paired;
    if (!c.token) target.token.reset();
    {
      std::lock_guard lock(config_mutex_);
      configured_ = c.configured ? std::vector<std::string>{relay_.url()} : std::vector<std::string>{};
    }
    auto outcome = asio::co_spawn(rt_.executor(), dial_p2p_for_test(target), asio::use_future);
    ASSERT_EQ(outcome.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::string(relay_sign_in_text));
    EXPECT_TRUE(shared_.known_relays().empty()) << "the endpoint was bound";
  }
  // Signed in, the same targets are dialled.
  signed_in_ = true;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    P2pTarget target = paired;
    if (!c.token) target.token.reset();
    auto outcome = asio::co_spawn(rt_.executor(), dial_p2p_for_test(target), asio::use_future);
    ASSERT_EQ(outcome.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "connected");
  }
}

TEST_F(P2pE2E, APeerThatIsNotOnTheRelayIsReportedWithItsText) {
  P2pTarget target = target_of(start_gw());
  const auto other = machines::RelayKey::generate();
  target.endpoint_id = other.endpoint_id().bytes;
  connect(target);
  auto failed = log_.wait_method("gateway.connection_error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], "p2p connect failed: relay " + relay_.url() + ": endpoint " +
                                      other.endpoint_id().text() + " is not on this relay");
  EXPECT_EQ((*failed)["fatal"], false);
}

// co_spawn's future needs a value it can make empty.
asio::awaitable<std::optional<Result<p2p::Endpoint>>> bind_as_optional(machines::SharedEndpoint& cell,
                                                                        std::vector<Url> relays) {
  co_return co_await cell.bind_relay_endpoint(std::move(relays));
}

TEST(SharedEndpoint, BindsOnceWithTheRelayKeyAndThenOnlyAddsRelaysItLacks) {
  Runtime rt{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  const auto key = machines::RelayKey::generate();
  int key_calls = 0;
  machines::SharedEndpoint cell(rt.executor(), [&]() -> Result<machines::RelayKey> {
    if (++key_calls == 1) return err(std::string("saving relay.key: Permission denied"));
    return key;
  });
  auto bind = [&](std::vector<std::string> texts) {
    std::vector<Url> relays;
    for (const auto& t : texts) relays.push_back(Url::parse(t).value());
    auto f = asio::co_spawn(rt.executor(), bind_as_optional(cell, std::move(relays)), asio::use_future);
    EXPECT_EQ(f.wait_for(wait_limit), std::future_status::ready);
    return std::move(*f.get());
  };
  auto failed = bind({"http://a.test"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "saving relay.key: Permission denied");
  EXPECT_TRUE(cell.known_relays().empty());

  auto first = bind({"http://a.test", "http://a.test/", "http://b.test"});
  ASSERT_TRUE(first) << first.error();
  auto second = bind({"http://b.test", "http://c.test"});
  ASSERT_TRUE(second);
  EXPECT_EQ(key_calls, 2);
  EXPECT_EQ(first->id(), key.endpoint_id().bytes);
  EXPECT_EQ(second->id(), first->id());
  std::vector<std::string> map;
  for (const auto& entry : second->relay_map()) {
    map.push_back(entry.url.href());
    EXPECT_EQ(entry.quic_port, machines::relay_quic_port);
  }
  EXPECT_EQ(map, (std::vector<std::string>{"http://a.test/", "http://b.test/", "http://c.test/"}));
  std::vector<std::string> known;
  for (const auto& url : cell.known_relays()) known.push_back(url.href());
  EXPECT_EQ(known, (std::vector<std::string>{"http://a.test/", "http://a.test/", "http://b.test/", "http://c.test/"}));
  rt.stop();
}

}  // namespace
}  // namespace palv::gateway
