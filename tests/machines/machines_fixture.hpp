/*
 * Builds a whole application around a test and takes it down again in an order its parts can bear.
 * A test calls start() first, because the helpers that reach the application use the host, site
 * and gateways made there. It then sends commands through call(), runs coroutines on the
 * application's executor through run(), and reads the emitted machine lists through next_view().
 * These three wait in real time, up to wait_limit, even when the account runs on a manual clock.
 */
#pragma once
// The fixture of the machine flows: the headless application with the machine commands, the
// account manager against the site stand-in and, for this machine's gateway, the stand-in gw
// reached through the stand-in wsl.exe.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "account/account_manager.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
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
#include "framework/command_task.hpp"
#include "machines/command_table.hpp"
#include "machines/commands.hpp"
#include "machines/connect_p2p.hpp"
#include "machines/dial_targets.hpp"
#include "machines/pairing.hpp"
#include "machines/pairings.hpp"
#include "machines/relay_key.hpp"
#include "machines/sample_ids.hpp"
#include "site/site_stand_in.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::fw::packs {
// Declared by hand, so a test program that uses start() has to link the definition.
const AssetPack& fixture_assets();
}

namespace palv::machines::flow {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Gate;
using testkit::SiteStandIn;
using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;
namespace replies = testkit::site_replies;
namespace paths = testkit::site_paths;

inline constexpr auto wait_limit = 10s;
// Another valid key: the Ed25519 base point.
inline constexpr std::string_view other_hex = "5866666666666666666666666666666666666666666666666666666666666666";

// A pairing string for the endpoint `id` with one relay and `token`.
inline std::string token_pairing(std::string_view id, std::string_view token) {
  // Both values are put into the JSON as they are: a quote or a backslash in one of them would
  // break the pairing string.
  return std::string(pairing_prefix) +
         base64_encode(R"({"id":")" + std::string(id) + R"(","relays":["https://relay.example"],"token":")" +
                           std::string(token) + R"("})",
                       base64_url_safe_no_pad);
}

// Tests fill this with designated initializers, which C++ accepts only in the order of
// declaration, so moving a field breaks callers such as {.local_gateway = ..., .clock = ...}.
struct FlowSetup {
  // When false, no account file is written and the account manager starts in an empty data
  // directory.
  bool signed_in = true;
  // The stand-in gw's scenario, where "{origin}" stands for the site stand-in's origin; none:
  // no local gateway.
  std::optional<Json> local_gateway{};
  Clock* clock = nullptr;               // the account's clock; nullptr: the real one
  gateway::P2pDialer p2p{};             // the gateways' relay dialer; empty: none
};

class MachinesFlow : public ::testing::Test {
 protected:
  // The ASSERTs in here end only start(), not the test that called it. A caller that must not go
  // on after a failed setup wraps the call in ASSERT_NO_FATAL_FAILURE.
  void start(FlowSetup setup = {}) {
    ::setenv("GW_CLIENT_DATA_DIR", data.path().c_str(), 1);
    // The memo belongs to the process, not to the application, so without this a link settled or
    // failed in an earlier test would hold back the links of this one.
    machines_memo().with([](MachinesMemoData& memo) { memo = {}; });
    site = SiteStandIn::start().value();
    // The same protector encrypts the token below and is handed to the account manager, which
    // could not read the token with another key.
    protector = std::make_shared<SecretProtector>(keys / "secret.key");
    if (setup.signed_in) {
      const std::string token = protector->protect("tok-1", account::token_purpose).value();
      ASSERT_TRUE(write_file(data / "account.json",
                             R"({"token":")" + token + R"(","site_origin":")" + site->origin() +
                                 R"(","user":{"id":"u1","name":"Ann","email":"a@example.com","email_verified":true}})"));
    }
    fw::AppBuilder builder;
    builder.runtime_options({.worker_threads = 2, .blocking_threads = 2});
    // The machines' table, each body run as the command's task.
    builder.invoke_handler([table = machines_commands(P2pConnectSettings{
                                .site_origin = [this] { return site->origin(); }, .configured_relays = {}})](
                               fw::CommandRequest& request) {
      // Only commands with an AsyncBody can be run here: std::get throws for an entry with any
      // other kind of body.
      for (const commands::CommandEntry& entry : table) {
        if (entry.name == request.command()) {
          return fw::run_command_task(request, "", std::get<commands::AsyncBody>(entry.body));
        }
      }
    });
    auto app = builder.build(fw::generated_context(fw::packs::fixture_assets()));
    ASSERT_TRUE(app) << app.error();
    // Used only until the application is moved into the host below; from then on the handle comes
    // from host->handle().
    const fw::AppHandle handle = app.value().handle();
    events = gateway::GwEvents::create(handle.executor());
    // The gateways stay on the real clock even if setup.clock is a manual one, so advancing that
    // clock moves the account's times and not the gateways' timeouts. The pointer kept here is
    // borrowed from the application.
    gateways = &handle.manage(std::make_shared<gateway::GatewayManager>(
        handle.runtime(), gateway::GatewayManagerOptions{.clock = &real_clock(), .p2p = setup.p2p, .wsl = std::nullopt}));
    handle.on_shutdown([gateways = gateways] { return gateway::gateway_shutdown(*gateways); });
    auto started = fw::HeadlessHost::start(std::move(app).value());
    ASSERT_TRUE(started) << started.error();
    host = std::move(started).value();
    // Comes after the host, whose runtime it needs. The origin is copied into the lambda, so the
    // manager does not reach back into the fixture for it, unlike the command table above, which
    // asks `site` each time.
    auto created = account::AccountManager::create(account::AccountManagerOptions{
        .data_dir = data.path(),
        .site_origin = [origin = site->origin()] { return origin; },
        .clock = setup.clock,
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

    account::manage_account_manager(host->handle(), manager);
    // Each event gets its own callback, so next_view() is not handed an account-changed event.
    // Listening starts before the local gateway connects, so events from that point on are not
    // missed.
    machines_events = host->make_callback();
    account_events = host->make_callback();
    for (auto [event, handler] : {std::pair{"account-machines-changed", machines_events},
                                  std::pair{"account-changed", account_events}}) {
      auto listened = host->call("plugin:event|listen", {{"event", event}, {"handler", handler}});
      ASSERT_TRUE(listened && listened->ok);
    }

    if (setup.local_gateway) {
      // The path, the shipped gw directory and the gateway's location all have to be set before
      // the connect below, which starts from them.
      testkit::put_standins_first_on_path();
      palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
      gateways->set_wsl_gateway({testkit::standin_gw_path(), gw_data.path()});
      std::string scenario = setup.local_gateway->dump();
      // The replacement works on the dumped text, so the placeholder may be part of a longer
      // string: "{origin}//" becomes the origin followed by "//". The 8 is the length of
      // "{origin}".
      for (auto at = scenario.find("{origin}"); at != std::string::npos; at = scenario.find("{origin}", at)) {
        scenario.replace(at, 8, site->origin());
      }
      testkit::write_scenario(gw_data.path().string(), Json::parse(scenario));
      run(gateway::gateway_connect(*gateways, "local", gateway::LocalTarget{}, events->sink()));
      // The connect gives no result to check here, so an answered hello is the proof that the
      // gateway is up. It also counts among the gateway's received requests, which is why a test
      // that counts hellos takes the number before its own step.
      auto hello = run(gateway::gateway_request(*gateways, "local", "hello", Json::object(), std::nullopt));
      ASSERT_TRUE(hello) << gateway::gw_error_display(hello.error());
    }
  }

  // Also runs when start() failed halfway, hence the check for a site. The manager uses the host's
  // runtime and has to be released before the host. A derived fixture with sockets or tasks of its
  // own on that runtime releases them first and then calls this.
  void TearDown() override {
    if (site) site->stop();
    manager.reset();
    // The event stream's strand lives on the application's runtime: it goes first.
    events.reset();
    // Ends the application and its runtime; `gateways` points to nothing usable after this.
    host.reset();
    ::unsetenv("GW_CLIENT_DATA_DIR");
  }

  // Runs a task on the application and waits for it, within wait_limit: a task that waits on
  // the manual clock nobody advances ends the test with a failure instead of hanging it (the
  // task is abandoned with the application at TearDown).
  template <typename T>
  T run(asio::awaitable<T> task) {
    // When a coroutine throws, co_spawn still has to pass a default-made value beside the
    // exception, which a T without a default constructor can't supply; an empty optional can. The
    // task goes in as a parameter and not as a capture, so it lives in the coroutine's frame even
    // if run() gives up and returns first.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    // The optional is filled whenever the task returned; if it threw, the get() inside rethrows
    // before the dereference.
    return std::move(*ended_in_time(asio::co_spawn(host->handle().executor(), wrapped(std::move(task)), asio::use_future)));
  }
  // Void needs its own overload, as there is no std::optional<void>.
  void run(asio::awaitable<void> task) {
    ended_in_time(asio::co_spawn(host->handle().executor(), std::move(task), asio::use_future));
  }
  template <typename T>
  static T ended_in_time(std::future<T> done) {
    // Throws because ASSERT can't be used in a function that returns a value; GoogleTest reports
    // the exception as a failure. Leaving the future behind does not block, as only futures of
    // std::async wait in their destructor.
    if (done.wait_for(wait_limit) != std::future_status::ready) {
      throw std::runtime_error("a task of the test did not end within the wait limit");
    }
    return done.get();
  }

  // A missing reply is recorded as a failure, but the test goes on with a default Reply, so
  // callers still have to check `ok` before they rely on the value.
  fw::HeadlessHost::Reply call(const std::string& command, Json args = Json::object()) {
    auto reply = host->call(command, std::move(args), wait_limit);
    EXPECT_TRUE(reply) << command << " gave no reply";
    return reply ? *reply : fw::HeadlessHost::Reply{};
  }
  // Unwraps the event and returns its payload, or a JSON null after a recorded failure when none
  // came in time.
  Json next_view() {
    auto message = host->wait_callback(machines_events, wait_limit);
    EXPECT_TRUE(message) << "no account-machines-changed";
    if (!message) return nullptr;
    return Json::parse(message->body.json)["payload"];
  }
  // Looks only at what has arrived so far, without waiting. It proves something only after the
  // work that might send an event has ended.
  void no_pending_view() { EXPECT_TRUE(host->take_callbacks(machines_events).empty()); }

  // Two paired relay machines, `peer` connected, and the SSH host file as given.
  void pair_and_connect(const std::string& peer, const std::string& kept,
                        const std::filesystem::path& ssh_path, const hosts::SshHosts& ssh_hosts) {
    // The two machines get different endpoint ids, hex_id for `peer` and other_hex for `kept`, so
    // they can be told apart by id as well as by host id.
    ASSERT_TRUE(call("pairing_save", {{"hostId", peer}, {"pairing", token_pairing(hex_id, "t")}}).ok);
    ASSERT_TRUE(call("pairing_save", {{"hostId", kept}, {"pairing", token_pairing(other_hex, "t")}}).ok);
    ASSERT_TRUE(hosts::save_ssh_hosts(ssh_path, ssh_hosts));
    auto decoded = decode_pairing(token_pairing(hex_id, "t")).value();
    // The target is put together by hand with the id and token of the saved pairing but no relays,
    // so its dialer gets no relay address from it.
    gateway::P2pTarget target{.relays = {}, .token = "t", .endpoint_id = decoded.endpoint_id.bytes};
    run(gateway::gateway_connect(*gateways, peer, target, events->sink()));
  }

  // A machine as the site lists it: the bare id without "p2p:", and no "label" member at all,
  // rather than a null one, when none is given.
  Json wire(std::string_view id, std::optional<std::string> label = std::nullopt) {
    Json m{{"id", id}, {"relays", {"https://relay.example"}}, {"online", true}, {"last_seen_at_ms", 5}};
    if (label) m["label"] = *label;
    return m;
  }
  std::string host_part() { return site->origin().substr(std::string("http://").size()); }

  // The directories are declared first and so destroyed last, after the members that may still
  // have files open in them.
  TempDir data;
  TempDir keys;
  TempDir gw_data{"palv-gw"};
  std::unique_ptr<SiteStandIn> site;
  std::shared_ptr<SecretProtector> protector;
  std::shared_ptr<account::AccountManager> manager;
  std::shared_ptr<gateway::GwEvents> events;
  gateway::GatewayManager* gateways = nullptr;
  std::unique_ptr<fw::HeadlessHost> host;
  // Callback ids from the host, meaningless until start() has registered them.
  std::uint32_t machines_events = 0;
  std::uint32_t account_events = 0;
};

}  // namespace palv::machines::flow
