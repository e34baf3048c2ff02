// The machine commands through the headless application against the site stand-in and, for
// this machine's gateway, the stand-in gw reached through the stand-in wsl.exe.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "account/account_manager.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/secret_protector.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"
#include "framework/generated_context.hpp"
#include "framework/headless.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"
#include "gateway/standins.hpp"
#include "hosts/ssh_hosts.hpp"
#include "machines/account_machines.hpp"
#include "machines/commands.hpp"
#include "machines/dial_targets.hpp"
#include "machines/pairing.hpp"
#include "machines/pairings.hpp"
#include "machines/relay_key.hpp"
#include "site/site_stand_in.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::fw::packs {
const AssetPack& fixture_assets();
}

namespace palv::machines {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Gate;
using testkit::SiteStandIn;
using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;
namespace replies = testkit::site_replies;
namespace paths = testkit::site_paths;

constexpr auto wait_limit = 10s;
constexpr std::string_view hex_id = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Another valid key: the Ed25519 base point.
constexpr std::string_view other_hex = "5866666666666666666666666666666666666666666666666666666666666666";

struct FlowSetup {
  bool signed_in = true;
  std::optional<Json> local_gateway{};  // the stand-in gw's scenario; none: no local gateway
};

class MachinesFlow : public ::testing::Test {
 protected:
  void start(FlowSetup setup = {}) {
    ::setenv("GW_CLIENT_DATA_DIR", data.path().c_str(), 1);
    machines_memo().with([](MachinesMemoData& memo) { memo = {}; });
    site = SiteStandIn::start().value();
    protector = std::make_shared<SecretProtector>(keys / "secret.key");
    if (setup.signed_in) {
      const std::string token = protector->protect("tok-1", account::token_purpose).value();
      ASSERT_TRUE(write_file(data / "account.json",
                             R"({"token":")" + token + R"(","site_origin":")" + site->origin() +
                                 R"(","user":{"id":"u1","name":"Ann","email":"a@example.com","email_verified":true}})"));
    }
    fw::AppBuilder builder;
    builder.runtime_options({.worker_threads = 2, .blocking_threads = 2});
    builder.invoke_handler([](fw::CommandRequest& request) {
      static const std::map<std::string, void (*)(fw::CommandRequest&), std::less<>> table = {
          {"account_machines", account_machines_command},
          {"account_machine_approve", account_machine_approve_command},
          {"account_machine_remove", account_machine_remove_command},
          {"account_link_host", account_link_host_command},
          {"pairing_save", pairing_save_command},
          {"host_forget", host_forget_command},
      };
      if (auto it = table.find(request.command()); it != table.end()) it->second(request);
    });
    auto app = builder.build(fw::generated_context(fw::packs::fixture_assets()));
    ASSERT_TRUE(app) << app.error();
    const fw::AppHandle handle = app.value().handle();
    events = gateway::GwEvents::create(handle.executor());
    gateways = &handle.manage(std::make_shared<gateway::GatewayManager>(gateway::GatewayManagerOptions{
        .executor = handle.executor(), .blocking = handle.blocking_executor(), .clock = &real_clock(), .p2p = {}}));
    auto started = fw::HeadlessHost::start(std::move(app).value());
    ASSERT_TRUE(started) << started.error();
    host = std::move(started).value();
    auto created = account::AccountManager::create(account::AccountManagerOptions{
        .data_dir = data.path(),
        .site_origin = [origin = site->origin()] { return origin; },
        .clock = nullptr,
        .protector = protector,
        .relay_keys = std::make_shared<RelayKeyStore>(data.path(), *protector),
        .on_signed_out = {},
        .hooks = {.spawn_machines_refresh = {},
                  .redial_relay_gateways = {},
                  .local_gateway_endpoint_id = {},
                  .paired_host_ids = [dir = data.path()] { return paired_host_ids(pairings_path(dir)); }},
        .http = {},
        .short_timeout = 1s,
        .runtime = &host->handle().runtime(),
        .after_account_saved = {},
        .before_leaving_site = {}});
    ASSERT_TRUE(created) << created.error();
    manager = created.value();

    host->handle().manage(manager);
    machines_events = host->make_callback();
    account_events = host->make_callback();
    for (auto [event, handler] : {std::pair{"account-machines-changed", machines_events},
                                  std::pair{"account-changed", account_events}}) {
      auto listened = host->call("plugin:event|listen", {{"event", event}, {"handler", handler}});
      ASSERT_TRUE(listened && listened->ok);
    }

    if (setup.local_gateway) {
      testkit::put_standins_first_on_path();
      palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
      palv::set_wsl_gateway({testkit::standin_gw_path(), gw_data.path()});
      testkit::write_scenario(gw_data.path().string(), *setup.local_gateway);
      run(gateway::gateway_connect(*gateways, "local", gateway::LocalTarget{}, events->sink()));
      auto hello = run(gateway::gateway_request(*gateways, "local", "hello", Json::object(), std::nullopt));
      ASSERT_TRUE(hello) << gateway::gw_error_display(hello.error());
    }
  }

  void TearDown() override {
    if (site) site->stop();
    manager.reset();
    host.reset();
    ::unsetenv("GW_CLIENT_DATA_DIR");
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return std::move(*asio::co_spawn(host->handle().executor(), wrapped(std::move(task)), asio::use_future).get());
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(host->handle().executor(), std::move(task), asio::use_future).get();
  }

  fw::HeadlessHost::Reply call(const std::string& command, Json args = Json::object()) {
    auto reply = host->call(command, std::move(args), wait_limit);
    EXPECT_TRUE(reply) << command << " gave no reply";
    return reply ? *reply : fw::HeadlessHost::Reply{};
  }
  Json next_view() {
    auto message = host->wait_callback(machines_events, wait_limit);
    EXPECT_TRUE(message) << "no account-machines-changed";
    if (!message) return nullptr;
    return Json::parse(message->body.json)["payload"];
  }
  void no_pending_view() { EXPECT_TRUE(host->take_callbacks(machines_events).empty()); }

  Json wire(std::string_view id, std::optional<std::string> label = std::nullopt) {
    Json m{{"id", id}, {"relays", {"https://relay.example"}}, {"online", true}, {"last_seen_at_ms", 5}};
    if (label) m["label"] = *label;
    return m;
  }
  std::string host_part() { return site->origin().substr(std::string("http://").size()); }

  TempDir data;
  TempDir keys;
  TempDir gw_data{"palv-gw"};
  std::unique_ptr<SiteStandIn> site;
  std::shared_ptr<SecretProtector> protector;
  std::shared_ptr<account::AccountManager> manager;
  std::shared_ptr<gateway::GwEvents> events;
  gateway::GatewayManager* gateways = nullptr;
  std::unique_ptr<fw::HeadlessHost> host;
  std::uint32_t machines_events = 0;
  std::uint32_t account_events = 0;
};

TEST_F(MachinesFlow, SignedOutTheListIsEmptyAndNothingIsAsked) {
  start({.signed_in = false});
  auto reply = call("account_machines");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, R"({"machines":[],"fetched_at_ms":null,"error":null,"local_endpoint_id":null,"link_error":null})");
  EXPECT_EQ(next_view(), reply.value);
  EXPECT_TRUE(site->requests().empty());
  for (const char* command : {"account_machine_approve", "account_machine_remove"}) {
    auto refused = call(command, {{"code", "abcd-efgh"}, {"id", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Sign in to see your account's machines");
  }
  no_pending_view();
  EXPECT_TRUE(site->requests().empty());
}

TEST_F(MachinesFlow, TheListIsCachedAndShownFromTheCacheWhenTheSiteFails) {
  start();
  std::string upper(hex_id);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  site->enqueue("GET", paths::machines,
                replies::json(200, {{"machines", {wire(" " + upper + " "), wire("not-a-key"), wire(other_hex, "  Desk ")}}}));
  auto fetched = call("account_machines");
  ASSERT_TRUE(fetched.ok) << fetched.text;
  const Json& list = fetched.value["machines"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], hex_id);
  EXPECT_EQ(list[0]["host_id"], "p2p:" + std::string(hex_id));
  EXPECT_EQ(list[0]["label"], std::string(hex_id.substr(0, 8)));
  EXPECT_EQ(list[1]["label"], "Desk");
  EXPECT_TRUE(fetched.value["error"].is_null());
  const Json fetched_at = fetched.value["fetched_at_ms"];
  ASSERT_TRUE(fetched_at.is_number_integer());
  EXPECT_EQ(next_view(), fetched.value);
  auto request = site->requests("GET", paths::machines).at(0);
  EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
  auto cache = load_machines_cache(machines_cache_path(data.path()), site->origin());
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->user_id, "u1");
  EXPECT_EQ(cache->machines.size(), 2u);

  site->enqueue("GET", paths::machines, replies::status(500));
  auto failed = call("account_machines");
  ASSERT_TRUE(failed.ok);
  EXPECT_EQ(failed.value["machines"], list);
  EXPECT_EQ(failed.value["fetched_at_ms"], fetched_at);
  EXPECT_EQ(failed.value["error"], host_part() + " answered 500 Internal Server Error");

  site->enqueue("GET", paths::machines, replies::json(200, {{"machines", {{{"id", "x"}, {"online", "yes"}}}}}));
  auto unreadable = call("account_machines");
  EXPECT_EQ(unreadable.value["machines"], list);
  EXPECT_TRUE(unreadable.value["error"].get<std::string>().starts_with("Couldn't reach " + host_part() + ": "));
  EXPECT_EQ(site->requests("GET", paths::get_session).size(), 0u);

  // A refused session shows the cache too, and one session check follows each refusal.
  for (std::size_t round = 1; round <= 2; ++round) {
    site->enqueue("GET", paths::machines, replies::json(401, {{"error", "who are you"}}));
    auto refused = call("account_machines");
    EXPECT_EQ(refused.value["machines"], list);
    EXPECT_EQ(refused.value["error"], host_part() + " did not accept this device's session; sign in again");
    EXPECT_TRUE(host->wait_callback(account_events, wait_limit)) << "the session check ended";
    EXPECT_EQ(site->requests("GET", paths::get_session).size(), round);
  }
}

TEST_F(MachinesFlow, ThisMachinesGatewayEndpointIdComesFromItsAccountStatus) {
  start({.local_gateway = Json{{"account", {{"endpoint_id", other_hex}}}}});
  auto reply = call("account_machines");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value["local_endpoint_id"], other_hex);
}

TEST_F(MachinesFlow, ApprovalSendsTheCodeInItsFormAndAnswersTheRefreshedList) {
  start();
  site->enqueue("GET", paths::machines, replies::json(200, {{"machines", {wire(hex_id)}}}));
  auto approved = call("account_machine_approve", {{"code", " ab cd ef gh "}});
  ASSERT_TRUE(approved.ok) << approved.text;
  EXPECT_EQ(approved.value["machines"].size(), 1u);
  EXPECT_EQ(next_view(), approved.value);
  auto sent = site->requests("POST", paths::machines_approve).at(0);
  EXPECT_EQ(sent.body, R"({"user_code":"ABCD-EFGH"})");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");

  const std::pair<testkit::ScriptedReply, std::string> refusals[] = {
      {replies::json(404, {{"error", "gone"}}), "That code is unknown or has expired; run `gw login` again for a new one"},
      {replies::json(400, {{"error", "that code is for another account"}}), "that code is for another account"},
      {replies::status(401), host_part() + " did not accept this device's session; sign in again"},
  };
  for (const auto& [answer, text] : refusals) {
    site->enqueue("POST", paths::machines_approve, answer);
    auto refused = call("account_machine_approve", {{"code", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, text);
  }
  no_pending_view();
  EXPECT_EQ(site->requests("GET", paths::machines).size(), 1u);
}

TEST_F(MachinesFlow, RemovalSendsTheMachineIdAndIsBoundedInTime) {
  start();
  site->enqueue("DELETE", paths::machines, replies::status(204));
  auto removed = call("account_machine_remove", {{"id", "  p2p:abc "}});
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(next_view(), removed.value);
  EXPECT_EQ(site->requests("DELETE", paths::machines).at(0).body, R"({"id":"abc"})");

  site->enqueue("DELETE", paths::machines, replies::status(401));
  auto refused = call("account_machine_remove", {{"id", "abc"}});
  EXPECT_EQ(refused.value, host_part() + " did not accept this device's session; sign in again");
  EXPECT_EQ(site->requests("GET", paths::get_session).size(), 0u);

  // A site that never answers: the command ends with its own time limit, well before the
  // account client's whole-request limit.
  site->enqueue("DELETE", paths::machines, replies::hang());
  auto hung = call("account_machine_remove", {{"id", "abc"}});
  ASSERT_FALSE(hung.ok);
  EXPECT_EQ(hung.value, "Couldn't reach " + host_part() + ": timed out");
  no_pending_view();
}

std::string token_pairing(std::string_view id, std::string_view token) {
  return std::string(pairing_prefix) +
         base64_encode(R"({"id":")" + std::string(id) + R"(","relays":["https://relay.example"],"token":")" +
                           std::string(token) + R"("})",
                       base64_url_safe_no_pad);
}

TEST_F(MachinesFlow, ASavedPairingIsTheDialTargetAndItsEndpointIsRegistered) {
  start();
  const std::string peer = "p2p:" + std::string(hex_id);
  auto refused = call("pairing_save", {{"hostId", peer}, {"pairing", token_pairing(other_hex, "t")}});
  EXPECT_EQ(refused.value, "that pairing string is for p2p:" + std::string(other_hex) + ", not " + peer);
  auto saved = call("pairing_save", {{"hostId", peer}, {"pairing", "\n " + token_pairing(hex_id, "secret") + " "}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_TRUE(saved.value.is_null());
  auto registered = site->requests("POST", paths::relay_endpoints);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_NE(registered[0].body.find(R"({"id":")" + std::string(hex_id) + R"(","kind":"gateway"})"), std::string::npos)
      << registered[0].body;

  // Paired and cached: the pairing wins, token and all.
  site->enqueue("GET", paths::machines, replies::json(200, {{"machines", {wire(hex_id)}}}));
  ASSERT_TRUE(call("account_machines").ok);
  auto target = resolve_p2p_target(machine_paths(data.path(), site->origin()), peer, {});
  ASSERT_TRUE(std::holds_alternative<DecodedPairing>(target));
  EXPECT_EQ(std::get<DecodedPairing>(target).token, "secret");
}

TEST_F(MachinesFlow, ForgettingAHostDropsItsGatewayItsPairingAndItsSshHost) {
  start();
  const std::string peer = "p2p:" + std::string(hex_id);
  const std::string kept = "p2p:" + std::string(other_hex);
  ASSERT_TRUE(call("pairing_save", {{"hostId", peer}, {"pairing", token_pairing(hex_id, "t")}}).ok);
  ASSERT_TRUE(call("pairing_save", {{"hostId", kept}, {"pairing", token_pairing(other_hex, "t")}}).ok);
  const auto ssh_path = data / "ssh_hosts.json";
  ASSERT_TRUE(hosts::save_ssh_hosts(ssh_path, {{peer, {"desk", "/d"}}, {kept, {"other", "/o"}}}));
  auto decoded = decode_pairing(token_pairing(hex_id, "t")).value();
  gateway::P2pTarget target{.relays = {}, .token = "t", .endpoint_id = decoded.endpoint_id.bytes};
  run(gateway::gateway_connect(*gateways, peer, target, events->sink()));
  ASSERT_TRUE(run(gateway::gateway_target(*gateways, peer)));

  auto refused = call("host_forget", {{"hostId", "local"}});
  EXPECT_EQ(refused.value, "this machine's own gateway can't be removed");
  for (int round = 0; round < 2; ++round) {
    auto forgotten = call("host_forget", {{"hostId", peer}});
    ASSERT_TRUE(forgotten.ok) << forgotten.text;
    EXPECT_TRUE(forgotten.value.is_null());
  }
  EXPECT_FALSE(run(gateway::gateway_target(*gateways, peer)));
  auto reply = run(gateway::gateway_request(*gateways, peer, "hello", Json::object(), std::nullopt));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(std::holds_alternative<gateway::GwNotConnected>(reply.error()));
  EXPECT_EQ(paired_host_ids(pairings_path(data.path())), std::vector<std::string>{kept});
  auto ssh = hosts::load_ssh_hosts(ssh_path);
  EXPECT_FALSE(ssh.contains(peer));
  EXPECT_TRUE(ssh.contains(kept));
  no_pending_view();
}

}  // namespace
}  // namespace palv::machines
