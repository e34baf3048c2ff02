#pragma once
// The relay road for whole-program tests: a loopback relay, stand-in gws serving peers on it
// (each from a data folder of its own, with the pairing string it printed), and a
// GatewayManager whose actors dial them through one shared endpoint.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/manager_teardown.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "gateway/child_process.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "gateway/p2p_transport.hpp"
#include "gateway/request.hpp"
#include "gateway/standins.hpp"
#include "machines/pairing.hpp"
#include "machines/shared_endpoint.hpp"
#include "relay/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace palv::gateway::p2p_e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
inline constexpr auto wait_limit = 20s;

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
  // The params of the first event of `method`.
  std::optional<Json> wait_method(const std::string& method) {
    auto all = wait_count(method, 1);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // The params of every event of `method`, once there are at least `count` (fewer at the bound).
  std::vector<Json> wait_count(const std::string& method, std::size_t count) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, wait_limit, [&] { return matching(method).size() >= count; });
    return matching(method);
  }

 private:
  std::vector<Json> matching(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e["method"] == method) out.push_back(e["params"]);
    }
    return out;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// A stand-in gw serving peers over the relay.
struct RelayGw {
  testkit::TempDir data{"palv-p2pe"};
  std::unique_ptr<testkit::ChildProcess> child;
  std::string pairing;
};

class P2pE2E : public ::testing::Test {
 protected:
  explicit P2pE2E(Clock& clock = real_clock(), testkit::RelayServerOptions relay = {})
      : clock_(clock), relay_(std::move(relay)) {}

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
    manager_ = std::make_unique<GatewayManager>(rt_, GatewayManagerOptions{.clock = &clock_, .p2p = make_p2p_dialer(env_), .wsl = std::nullopt});
  }
  void TearDown() override { palv::testing::end_gateway_manager(rt_, manager_); }

  // One dial alone: "connected" or its error text.
  asio::awaitable<std::string> dial_p2p_for_test(P2pTarget target) {
    auto dialled = co_await dial_p2p(target, env_);
    co_return dialled ? std::string("connected") : dialled.error();
  }

  // Starts `gw p2p --enable` on the relay in `gw`'s folder and keeps the pairing string it prints.
  void start_relay_gw(RelayGw& gw, const Json& scenario = Json::object()) {
    testkit::write_scenario(gw.data.path(), scenario);
    auto child = testkit::ChildProcess::start(testkit::ChildOptions{
        .argv = {testkit::standin_gw_path(), "p2p", "--enable", "--relay-url", relay_.url(), "--data-dir",
                 gw.data.path().string()},
        .env = {},
        .stderr_path = (gw.data.path() / "stderr.log").string()});
    ASSERT_TRUE(child.ok());
    gw.child = std::move(child).value();
    auto line = gw.child->read_line(wait_limit);
    ASSERT_TRUE(line.has_value()) << "the gw printed no pairing string";
    gw.pairing = *line;
  }
  // The fixture's own gw: its pairing string.
  std::string start_gw(const Json& scenario = Json::object()) {
    start_relay_gw(gw_, scenario);
    return gw_.pairing;
  }

  static P2pTarget target_of(const std::string& pairing) {
    auto decoded = machines::decode_pairing(pairing);
    EXPECT_TRUE(decoded.ok()) << (decoded ? "" : decoded.error());
    P2pTarget target;
    if (!decoded) return target;
    for (auto& url : decoded->relays) target.relays.push_back(std::make_shared<const Url>(url));
    target.token = decoded->token;
    target.endpoint_id = decoded->endpoint_id.bytes;
    return target;
  }
  static std::string host_of(const P2pTarget& target) {
    return "p2p:" + machines::EndpointId{target.endpoint_id}.text();
  }

  void connect(const P2pTarget& target, EventLog& log) {
    auto f = asio::co_spawn(rt_.executor(), gateway_connect(*manager_, host_of(target), target, log.sink()),
                            asio::use_future);
    ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
    f.get();
  }
  void connect(const P2pTarget& target) { connect(target, log_); }
  void forget(const std::string& host) {
    auto f = asio::co_spawn(rt_.executor(), gateway_forget(*manager_, host), asio::use_future);
    ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
  }

  // Runs `work` on the runtime and waits for it within the bound (a hang ends the test run).
  // On a strand of its own, as the shell runs a command: work that races two branches is
  // cancelled from the thread the winner ended on.
  template <typename T>
  T run(asio::awaitable<T> work) {
    auto f = asio::co_spawn(asio::make_strand(rt_.executor()), std::move(work), asio::use_future);
    if (f.wait_for(wait_limit) != std::future_status::ready) {
      ADD_FAILURE() << "the work did not finish";
      std::abort();
    }
    return f.get();
  }

  Result<std::string, std::string> request(const std::string& host, std::string method, Json params) {
    auto body = [](GatewayManager& m, std::string h, std::string me,
                   Json p) -> asio::awaitable<std::optional<Result<std::string, std::string>>> {
      co_return co_await gw_request(m, std::move(h), std::move(me), std::move(p), std::nullopt);
    };
    return std::move(*run(body(*manager_, host, std::move(method), std::move(params))));
  }

  Clock& clock_;
  testkit::RelayServer relay_;
  RelayGw gw_;
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  machines::SharedEndpoint shared_{rt_.executor(), [] { return Result<machines::RelayKey>(machines::RelayKey::generate()); }};
  std::atomic<bool> signed_in_{false};
  std::mutex config_mutex_;
  std::vector<std::string> configured_;
  EventLog log_;
  P2pDialEnvironment env_;
  std::unique_ptr<GatewayManager> manager_;
};

}  // namespace palv::gateway::p2p_e2e
