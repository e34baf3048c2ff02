// gw_connect_p2p against a stand-in gw behind the loopback relay and the site stand-in: the
// saved pairing first, else the account's machine list, refreshed once while signed in; the
// account link of a paired machine after the hand-over.

#include "machines_fixture.hpp"

#include <memory>
#include <mutex>

#include <asio/this_coro.hpp>

#include "gateway/child_process.hpp"
#include "gateway/gw_control.hpp"
#include "gateway/p2p_transport.hpp"
#include "machines/shared_endpoint.hpp"
#include "relay/relay_server.hpp"

namespace palv::machines::flow {
namespace {

class ConnectP2pFlow : public MachinesFlow {
 protected:
  void SetUp() override {
    auto child = testkit::ChildProcess::start(testkit::ChildOptions{
        .argv = {testkit::standin_gw_path(), "p2p", "--enable", "--relay-url", relay.url(), "--data-dir",
                 relay_gw_data.path().string()},
        .env = {},
        .stderr_path = (relay_gw_data.path() / "stderr.log").string()});
    ASSERT_TRUE(child.ok());
    relay_gw = std::move(child).value();
    auto line = relay_gw->read_line(wait_limit);
    ASSERT_TRUE(line) << "the gw printed no pairing string";
    pairing = *line;
    host_id = pairing_host_id(pairing).value();
  }

  // The endpoint's sockets live on the application's runtime, as the application's own do: it
  // goes after the connection and before the application (a socket or a read left for a
  // runtime that is gone would be torn down into it).
  void TearDown() override {
    if (host && gateways && !host_id.empty()) (void)run(gateway::gateway_forget(*gateways, host_id));
    shared.reset();
    MachinesFlow::TearDown();
  }

  FlowSetup with_relay(bool signed_in) {
    FlowSetup setup;
    setup.signed_in = signed_in;
    setup.p2p = gateway::make_p2p_dialer(gateway::P2pDialEnvironment{
        .signed_in = [] { return account::relay_signed_in(); },
        .is_configured_relay = [](const Url&) { return false; },
        .bind_endpoint = [this](std::vector<Url> relays) { return bind_endpoint(std::move(relays)); },
    });
    return setup;
  }

  // The account's machine list as the site sends it: the relay gw, reached through the relay.
  void site_lists_the_relay_gw() {
    site->enqueue("GET", paths::machines,
                  replies::json(200, Json{{"machines", {{{"id", host_id.substr(4)},
                                                         {"label", "relay box"},
                                                         {"relays", {relay.url()}},
                                                         {"online", true}}}}}));
  }
  std::size_t machine_list_fetches() const { return site->requests("GET", paths::machines).size(); }

  void echo_answers() {
    auto echoed = run(gateway::gateway_request(*gateways, host_id, "test.echo", Json{{"over", "relay"}}, std::nullopt));
    ASSERT_TRUE(echoed) << gateway::gw_error_display(echoed.error());
    EXPECT_EQ(*echoed, (Json{{"over", "relay"}}));
  }

  testkit::RelayServer relay;
  TempDir relay_gw_data{"palv-relay-gw"};
  std::unique_ptr<testkit::ChildProcess> relay_gw;
  std::string pairing;
  std::string host_id;
  // The endpoint, made on the first dial's executor (the application's).
  asio::awaitable<Result<p2p::Endpoint>> bind_endpoint(std::vector<Url> relays) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(shared_lock);
      if (!shared) {
        shared = std::make_unique<SharedEndpoint>(executor, [] { return Result<RelayKey>(RelayKey::generate()); });
      }
    }
    co_return co_await shared->bind_relay_endpoint(std::move(relays));
  }

  std::mutex shared_lock;
  std::unique_ptr<SharedEndpoint> shared;
};

TEST_F(ConnectP2pFlow, AnAccountMachineMissingFromTheCacheIsFoundByOneRefresh) {
  ASSERT_NO_FATAL_FAILURE(start(with_relay(true)));
  site_lists_the_relay_gw();
  auto connected = call("gw_connect_p2p", {{"hostId", host_id}});
  ASSERT_TRUE(connected.ok) << connected.text;
  EXPECT_EQ(machine_list_fetches(), 1u);
  ASSERT_NO_FATAL_FAILURE(echo_answers());
  // A machine of the account: its gateway admits the account, and it was registered with
  // this application's own endpoints.
  const auto auths = testkit::received_requests(relay_gw_data.path().string(), "auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["params"], (Json{{"account", true}}));
  const auto registered = site->requests("POST", paths::relay_endpoints);
  ASSERT_FALSE(registered.empty());
  EXPECT_NE(registered.back().body.find(host_id.substr(4)), std::string::npos) << registered.back().body;
}

TEST_F(ConnectP2pFlow, AHostNobodyKnowsIsRefusedAfterOneRefreshOnlyWhileSignedIn) {
  const Json not_paired{{"message", std::string(not_paired_text)}, {"type", "transport"}};
  ASSERT_NO_FATAL_FAILURE(start(with_relay(true)));
  auto refused = call("gw_connect_p2p", {{"hostId", host_id}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(Json::parse(refused.text), not_paired);
  EXPECT_EQ(machine_list_fetches(), 1u);
}

TEST_F(ConnectP2pFlow, SignedOutAHostNobodyKnowsIsRefusedWithoutARefresh) {
  ASSERT_NO_FATAL_FAILURE(start(with_relay(false)));
  auto refused = call("gw_connect_p2p", {{"hostId", host_id}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(Json::parse(refused.text)["message"], std::string(not_paired_text));
  EXPECT_EQ(machine_list_fetches(), 0u);
}

TEST_F(ConnectP2pFlow, APairedMachineIsDialledWithItsTokenAndThenLinkedToTheAccount) {
  ASSERT_NO_FATAL_FAILURE(start(with_relay(true)));
  ASSERT_TRUE(write_pairings(pairings_path(data.path()), {{host_id, pairing}}).ok());
  auto connected = call("gw_connect_p2p", {{"hostId", host_id}});
  ASSERT_TRUE(connected.ok) << connected.text;
  EXPECT_EQ(machine_list_fetches(), 0u);
  ASSERT_NO_FATAL_FAILURE(echo_answers());
  const auto auths = testkit::received_requests(relay_gw_data.path().string(), "auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_TRUE(auths[0]["params"].contains("token"));
  // The account link asks the gateway for its account state.
  testkit::GwControl control(relay_gw_data.path().string());
  EXPECT_TRUE(control.wait_received("account.status", 1, wait_limit).ok());
}

}  // namespace
}  // namespace palv::machines::flow
