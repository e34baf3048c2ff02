// Whole-program tests of the relay road: the stand-in gw serves the protocol to the loopback
// relay with its own key and a pairing token; the client's actor dials it from the pairing
// string the gw printed, through the process's shared endpoint.

#include "p2p_e2e_fixture.hpp"

#include "gateway/page_registration.hpp"
#include "tools/terminal_stream.hpp"
#include "http/test_certificate.hpp"
#include "support/scoped_env.hpp"

namespace palv::gateway {
namespace {

using namespace p2p_e2e;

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
  auto received = testkit::read_received(gw_.data.path());
  // A lower bound, because the auth, the hello and the echo are certain but other frames may
  // follow them.
  ASSERT_GE(received.size(), 3u);
  // Compared as raw text, so the key order and spacing of the auth line are fixed as well as its
  // content.
  EXPECT_EQ(received[0].line, R"({"id":1,"method":"auth","params":{"token":")" + *target.token + R"("}})");
  EXPECT_EQ(received[1].frame.value()["method"], "hello");
  EXPECT_EQ(received[1].frame.value()["id"], 2);

  const std::string seen = relay_.spliced_bytes();
  // The searches below would pass on an empty capture, so first make sure that the relay carried
  // something.
  EXPECT_FALSE(seen.empty());
  // The token and the word "hello" are searched for besides the payload, so the opening exchange
  // has to be hidden from the relay as well as the later requests.
  for (const std::string& secret : {std::string("a-very-private-payload"), *target.token, std::string("hello"),
                                    std::string("palvenor-gw/1")}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
  // The shared endpoint was bound once, with this target's relay.
  ASSERT_EQ(shared_.known_relays().size(), 1u);
  EXPECT_EQ(shared_.known_relays()[0].href(), relay_.url());
}

// The methods of the frames a gw received, with their ids ("auth#1", "hello#2").
std::vector<std::string> frames_received(const RelayGw& gw) {
  std::vector<std::string> out;
  for (const auto& line : testkit::read_received(gw.data.path())) {
    // The library's value() throws on anything that is not an object, so unreadable lines and
    // other JSON values are skipped first.
    if (!line.frame || !line.frame->is_object()) continue;
    // A frame without a method or an id shows up as "?" or 0 instead of ending the test, so a
    // plain reply with id 3 would read "?#3".
    out.push_back(line.frame->value("method", "?") + "#" + std::to_string(line.frame->value("id", 0)));
  }
  return out;
}

TEST_F(P2pE2E, ARefusedAuthStopsTheActorBeforeHello) {
  const std::string too_old =
      "This machine's gateway is too old to sign in with an account: update it, or pair it with a pairing string";
  const std::string bad_token = "gateway rejected token (authentication failed)";
  const std::string other_account = "Sign in with the account this machine is linked to";
  // The library turns a braced list into an object when each element is a pair starting with a
  // string; the nesting here gives {"methods":{"auth":{"error":null}}}.
  const Json null_error{{"methods", {{"auth", {{"error", nullptr}}}}}};
  const Json no_auth_method{{"methods", {{"auth", {{"error", {{"code", -32601}, {"message", "method not found: auth"}}}}}}}};
  const Json not_linked{{"auth", {{"account", "not_linked"}}}};
  struct Case {
    const char* name;
    Json scenario;
    bool account_mode;
    std::string message;
  };
  // The text depends on both the gateway's answer and the way of signing in. A null error or a
  // missing auth method means a rejected token when one was sent, but a gateway that is too old in
  // account mode. Code -32002 gives the account message in either mode.
  const std::vector<Case> cases = {
      {"a wrong token", Json::object(), false, bad_token},
      {"a null error, with a token", null_error, false, bad_token},
      {"a null error, in account mode", null_error, true, too_old},
      {"a gateway without auth, with a token", no_auth_method, false, bad_token},
      {"a gateway without auth, in account mode", no_auth_method, true, too_old},
      {"an account this machine is not linked to", not_linked, true, other_account},
      {"-32002 in token mode", Json{{"methods", {{"auth", {{"error", {{"code", -32002}}}}}}}}, false, other_account},
  };
  // Without this the account rows would be turned away by the sign-in rule before dialling, and no
  // gw would ever hear an auth.
  signed_in_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own log and its own gw folder, so the first connection_error and the list
    // of received frames cannot come from an earlier row.
    EventLog log;
    RelayGw gw;
    start_relay_gw(gw, c.scenario);
    P2pTarget target = target_of(gw.pairing);
    if (c.account_mode) {
      // A target without a token is what selects account mode.
      target.token.reset();
    } else if (c.scenario.empty()) {
      // The row with the empty scenario is the one whose gw behaves normally, so the refusal has
      // to come from a token it did not issue.
      target.token = "not-the-token";
    }
    connect(target, log);
    auto failed = log.wait_method("gateway.connection_error");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["message"], c.message);
    // Fatal means that the actor gives up; the retry test below sees false for a failure that may
    // pass.
    EXPECT_EQ((*failed)["fatal"], true);
    // The actor has stopped: the host takes no request, and the gw heard the auth alone.
    auto refused = request(host_of(target), "test.echo", Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(Json::parse(refused.error())["type"], "not_connected") << refused.error();
    EXPECT_EQ(frames_received(gw), std::vector<std::string>{"auth#1"});
    // The sink given to connect points into this row's log, so the host is forgotten while that
    // log still exists.
    forget(host_of(target));
  }
}

TEST_F(P2pE2E, AFailedAccountCheckIsRetriedWithRisingIds) {
  signed_in_ = true;
  // The gw fails the first two auths with -32003 and lets the third through, which makes two
  // reported failures and then a connection.
  start_gw(Json{{"methods", {{"auth", {{"error", {{"code", -32003}, {"message", "no site"}}}, {"times", 2}}}}}});
  P2pTarget target = target_of(gw_.pairing);
  target.token.reset();
  connect(target);
  // Waiting for the connection first means that both failures are already logged, so the exact
  // count below is not taken too early.
  ASSERT_TRUE(log_.wait_method("gateway.connected"));
  const auto failures = log_.wait_count("gateway.connection_error", 2);
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_EQ(failure["message"], "Couldn't check your account \u2014 try again");
    EXPECT_EQ(failure["fatal"], false);
  }
  // Each attempt takes the next id; the hello follows the auth that passed.
  EXPECT_EQ(frames_received(gw_), (std::vector<std::string>{"auth#1", "auth#2", "auth#3", "hello#4"}));
  const auto auths = testkit::received_requests(gw_.data.path(), "auth");
  ASSERT_EQ(auths.size(), 3u);
  // The retries repeat the account form of auth, with no token in it.
  for (const auto& auth : auths) EXPECT_EQ(auth["params"], (Json{{"account", true}}));
  auto echoed = request(host_of(target), "test.echo", Json{{"after", "retries"}});
  ASSERT_TRUE(echoed.ok()) << echoed.error();
}

TEST_F(P2pE2E, TheSignInRuleHoldsBeforeAnythingGoesOnTheNetwork) {
  // The gw is really running, so a refusal below comes from the rule and not from a peer that
  // cannot be reached.
  const P2pTarget paired = target_of(start_gw());
  struct Case {
    const char* name;
    bool token;
    bool configured;
  };
  // Signed out, a dial needs both a token and a relay outside the configured list. Each row breaks
  // one of these conditions; the first test of this file meets both and connects.
  const std::vector<Case> refused = {
      {"an account machine (no token)", false, false},
      {"a paired machine on a configured relay", true, true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    P2pTarget target = paired;
    if (!c.token) target.token.reset();
    {
      // The lock ends with this block. The dial below may ask is_configured_relay, which takes the
      // same mutex on a runtime thread, so holding it while waiting would stall the dial until the
      // bound.
      std::lock_guard lock(config_mutex_);
      configured_ = c.configured ? std::vector<std::string>{relay_.url()} : std::vector<std::string>{};
    }
    // Dialled without an actor, so the refusal comes back directly as text and no retry can
    // follow.
    auto outcome = asio::co_spawn(rt_.executor(), dial_p2p_for_test(target), asio::use_future);
    ASSERT_EQ(outcome.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::string(relay_sign_in_text));
    // The shared endpoint learns relays only when it is bound, so an empty list shows that the
    // refusal came before that step.
    EXPECT_TRUE(shared_.known_relays().empty()) << "the endpoint was bound";
  }
  // Signed in, the same targets are dialled.
  signed_in_ = true;
  // The configured list still holds the relay from the second row, so being signed in is what lets
  // both targets through, with and without a token.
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
  // The relay and the token stay valid and only the peer's id is replaced by that of a fresh key
  // nobody serves, so the relay is reached and the failure is about the peer.
  target.endpoint_id = other.endpoint_id().bytes;
  connect(target);
  auto failed = log_.wait_method("gateway.connection_error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], "p2p connect failed: relay " + relay_.url() + ": endpoint " +
                                      other.endpoint_id().text() + " is not on this relay");
  // Unlike a refused auth this is not final: the peer may still appear on the relay.
  EXPECT_EQ((*failed)["fatal"], false);
}

asio::awaitable<std::string> open_terminal_for_test(GatewayTarget target, P2pDialer p2p) {
  // Built before the co_await: g++ 12 cannot keep a braced list's array alive across one.
  Json size{{"cols", 80}, {"rows", 24}};
  auto opened = co_await tools::open_pty_stream(target, "pty.open", std::move(size), std::nullopt, p2p);
  // The error text takes the place of "opened", so a failed comparison shows the reason.
  co_return opened ? std::string("opened") : opened.error();
}

// The gw refuses every request on a relay connection before its auth: a terminal to a machine
// with an SSH entry, reached through its peer-to-peer fallback, authenticates as a peer dial does.
TEST_F(P2pE2E, ATerminalThroughTheFallbackAuthenticatesAsAPeer) {
  const P2pTarget peer = target_of(start_gw());
  const GatewayTarget direct = peer;
  // The same peer wrapped as the fallback of an SSH entry; both targets therefore lead to the same
  // gw and its one record of frames.
  const GatewayTarget through_fallback =
      SshWithFallbackTarget{"devbox", "/home/me/.palvenor", std::make_shared<GatewayTarget>(peer)};
  for (const GatewayTarget* target : {&direct, &through_fallback}) {
    // The terminal dials through a dialer of its own instead of the manager's actor, so no connect
    // comes first.
    EXPECT_EQ(run(open_terminal_for_test(*target, make_p2p_dialer(env_))), "opened");
  }
  std::vector<std::string> methods = frames_received(gw_);
  // Each stream has a connection of its own: the ids start again at 1, and the auth is followed
  // directly by pty.open with no hello.
  EXPECT_EQ(methods, (std::vector<std::string>{"auth#1", "pty.open#2", "auth#1", "pty.open#2"}));
}

// The relay's certificate, trusted by this process and the gws it starts through SSL_CERT_FILE.
const testkit::TestCertificate& relay_certificate() {
  // Created on first use and kept until the process ends, so the relay options and the environment
  // variable name the same certificate files.
  static const testkit::TestCertificate certificate = testkit::TestCertificate::create().value();
  return certificate;
}

testkit::RelayServerOptions https_relay() {
  testkit::RelayServerOptions options;
  options.tls_certificate = relay_certificate().cert_file();
  options.tls_key = relay_certificate().key_file();
  // The relay's printed URL, and with it the pairing string, uses this host name; the test below
  // checks for it.
  options.url_host = "localhost";
  return options;
}

class HttpsRelayE2E : public P2pE2E {
 protected:
  HttpsRelayE2E() : P2pE2E(real_clock(), https_relay()) {}
  // Set after the base class has started the relay but before SetUp and any gw, so the gws started
  // by a test see it. It is restored only after TearDown has ended the manager.
  testkit::ScopedEnv trust_{"SSL_CERT_FILE", relay_certificate().cert_file().string()};
};

TEST_F(HttpsRelayE2E, APairedGatewayBehindAnHttpsRelayAnswers) {
  // Makes sure that the run goes over TLS and has not silently used a plain relay.
  ASSERT_TRUE(relay_.url().starts_with("https://localhost:")) << relay_.url();
  const P2pTarget target = target_of(start_gw());
  ASSERT_EQ(target.relays.size(), 1u);
  EXPECT_EQ(target.relays[0]->href(), relay_.url());
  connect(target);
  ASSERT_TRUE(log_.wait_method("gateway.connected"));
  const Json payload{{"marker", "a-very-private-payload"}};
  auto echoed = request(host_of(target), "test.echo", payload);
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(Json::parse(echoed.value()), payload);
  EXPECT_EQ(relay_.spliced_bytes().find("a-very-private-payload"), std::string::npos);
}

// co_spawn's future needs a value it can make empty.
asio::awaitable<std::optional<Result<p2p::Endpoint>>> bind_as_optional(machines::SharedEndpoint& cell,
                                                                        std::vector<Url> relays) {
  co_return co_await cell.bind_relay_endpoint(std::move(relays));
}

// A shared endpoint asks for its key when it is first bound, keeps the endpoint once that
// succeeds, and afterwards only extends its relay list. A failed key leaves nothing behind, so the
// next bind starts afresh.
TEST(SharedEndpoint, BindsOnceWithTheRelayKeyAndThenOnlyAddsRelaysItLacks) {
  Runtime rt{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  const auto key = machines::RelayKey::generate();
  int key_calls = 0;
  machines::SharedEndpoint cell(rt.executor(), [&]() -> Result<machines::RelayKey> {
    // Only the first call fails, which lets the same cell go through a failed bind and then a good
    // one.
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
  // One call failed and one succeeded; the third bind reused the endpoint without asking for a
  // key.
  EXPECT_EQ(key_calls, 2);
  EXPECT_EQ(first->id(), key.endpoint_id().bytes);
  EXPECT_EQ(second->id(), first->id());
  std::vector<std::string> map;
  for (const auto& entry : second->relay_map()) {
    map.push_back(entry.url.href());
    EXPECT_EQ(entry.quic_port, machines::relay_quic_port);
  }
  // The endpoint's own map holds each relay once, and c.test was added to the endpoint that was
  // already bound.
  EXPECT_EQ(map, (std::vector<std::string>{"http://a.test/", "http://b.test/", "http://c.test/"}));
  std::vector<std::string> known;
  for (const auto& url : cell.known_relays()) known.push_back(url.href());
  // The cell's list differs from the map: it keeps the duplicate a.test from the first bind as
  // given, while b.test is not added again by the second because it was already known.
  EXPECT_EQ(known, (std::vector<std::string>{"http://a.test/", "http://a.test/", "http://b.test/", "http://c.test/"}));
  // This test uses no fixture, so it has to stop its own runtime.
  rt.stop();
}

}  // namespace
}  // namespace palv::gateway
