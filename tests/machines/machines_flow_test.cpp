// The machine commands through the headless application against the site stand-in and, for
// this machine's gateway, the stand-in gw reached through the stand-in wsl.exe.
#include <sys/resource.h>

#include <csignal>

#include "machines_fixture.hpp"

#include "core/spawn.hpp"
#include "machines/refresh.hpp"

namespace palv::machines {
namespace {

using namespace flow;

// While it lives, no regular file of this process grows beyond `bytes`: a write failure that a
// test running as root still meets (permissions do not hold root back). SIGXFSZ is ignored so
// that the write fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{.rlim_cur = bytes, .rlim_max = saved_.rlim_max};
    limited_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool limited() const { return limited_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool limited_ = false;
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

// The first application of a test that makes two: ended after the second has run, the site
// first (that ends a call it holds back), the application last.
struct FirstApplication {
  std::unique_ptr<testkit::SiteStandIn> site;
  std::shared_ptr<account::AccountManager> manager;
  std::shared_ptr<gateway::GwEvents> events;
  std::unique_ptr<fw::HeadlessHost> host;
  ~FirstApplication() {
    if (site) site->stop();
    manager.reset();
    events.reset();
    host.reset();
  }
};

// A refresh that waits on the site in one application (as one left over by an application
// that has ended would) holds up no refresh of another.
TEST_F(MachinesFlow, ARefreshInOneApplicationHoldsUpNoRefreshInAnother) {
  ASSERT_NO_FATAL_FAILURE(start());
  site->enqueue("GET", paths::machines, replies::hang());
  spawn_logged(host->handle().executor(),
               [](fw::AppHandle app) -> asio::awaitable<void> {
                 (void)co_await refresh_account_machines(app);
               }(host->handle()),
               {.target = "test", .message = "the first application's refresh failed"});
  ASSERT_TRUE(site->wait_for("GET", paths::machines, 1, wait_limit));
  FirstApplication first{std::move(site), std::move(manager), std::move(events), std::move(host)};

  ASSERT_NO_FATAL_FAILURE(start());
  site->enqueue("GET", paths::machines, replies::json(200, {{"machines", {wire(hex_id)}}}));
  AccountMachinesView view = run(refresh_account_machines(host->handle()));
  ASSERT_EQ(view.machines.size(), 1u);
  EXPECT_EQ(view.machines[0].id, hex_id);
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
  // A gateway whose system.status names no endpoint id of its own.
  start({.local_gateway = Json{{"status", {{"p2p_endpoint_id", nullptr}}}, {"account", {{"endpoint_id", other_hex}}}}});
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

TEST_F(MachinesFlow, RemovalSendsTheMachineIdAndWaitsAsLongAsTheSiteClientDoes) {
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

  // A site that answers after the account's short limit (1 s here): the removal has happened,
  // and the refreshed list says so. Only the account client's whole-request limit applies.
  auto slow = replies::status(204);
  slow.delay = 1500ms;
  site->enqueue("DELETE", paths::machines, slow);
  auto late = call("account_machine_remove", {{"id", "abc"}});
  ASSERT_TRUE(late.ok) << late.text;
  EXPECT_EQ(next_view(), late.value);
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
  const auto ssh_path = data / "ssh_hosts.json";
  ASSERT_NO_FATAL_FAILURE(pair_and_connect(peer, kept, ssh_path, {{peer, {"desk", "/d"}}, {kept, {"other", "/o"}}}));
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

// A file that cannot be written stops the forget there: the gateway is gone whatever follows,
// a failed pairing file keeps the SSH host entry, and a failed SSH host file keeps the removal
// of the pairing.
TEST_F(MachinesFlow, ForgettingStopsAtTheFileThatCannotBeWritten) {
  start();
  const std::string peer = "p2p:" + std::string(hex_id);
  const std::string kept = "p2p:" + std::string(other_hex);
  const auto ssh_path = data / "ssh_hosts.json";
  ASSERT_NO_FATAL_FAILURE(pair_and_connect(peer, kept, ssh_path, {{peer, {"desk", "/d"}}, {"ssh-only", {"box", "/b"}}}));
  const auto pairings_file = pairings_path(data.path());
  const std::string pairings_before = read_file(pairings_file);

  // Either file, once rewritten without `peer`, is longer than this, except an empty "{}".
  constexpr rlim_t limit = 16;
  {
    FileSizeLimit small(limit);
    ASSERT_TRUE(small.limited());
    auto refused = call("host_forget", {{"hostId", peer}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "saving the pairing: File too large");
  }
  EXPECT_FALSE(run(gateway::gateway_target(*gateways, peer)));
  EXPECT_EQ(read_file(pairings_file), pairings_before);
  EXPECT_TRUE(hosts::load_ssh_hosts(ssh_path).contains(peer));

  ASSERT_TRUE(call("host_forget", {{"hostId", kept}}).ok);
  {
    FileSizeLimit small(limit);
    auto refused = call("host_forget", {{"hostId", peer}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "saving the ssh host: File too large");
  }
  EXPECT_TRUE(paired_host_ids(pairings_file).empty());
  EXPECT_TRUE(hosts::load_ssh_hosts(ssh_path).contains(peer));

  auto forgotten = call("host_forget", {{"hostId", peer}});
  ASSERT_TRUE(forgotten.ok) << forgotten.text;
  EXPECT_EQ(hosts::load_ssh_hosts(ssh_path).size(), 1u);
  no_pending_view();
}

}  // namespace
}  // namespace palv::machines
