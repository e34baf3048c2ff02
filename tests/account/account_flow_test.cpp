// The account against the site stand-in: the page's commands through the headless
// application, the poll driven by a manual clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <httplib.h>

#include <atomic>
#include <future>
#include <limits>
#include <mutex>

#include "account/account_manager.hpp"
#include "account/commands.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/secret_protector.hpp"
#include "framework/command_task.hpp"
#include "framework/generated_context.hpp"
#include "framework/headless.hpp"
#include "gateway/child_process.hpp"
#include "gateway/standins.hpp"
#include "machines/relay_key.hpp"
#include "site/site_stand_in.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::fw::packs {
const AssetPack& fixture_assets();
}

namespace palv::account {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;
using testkit::Gate;
using testkit::SiteStandIn;
namespace replies = testkit::site_replies;
namespace paths = testkit::site_paths;

constexpr auto wait_limit = 10s;
constexpr std::string_view gateway_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

const nlohmann::json wire_user = {{"id", "u1"}, {"name", "Ann"}, {"email", "ann@example.com"},
                                  {"emailVerified", true}, {"image", nullptr}};

struct Options {
  bool stored_session = false;
  bool unwritable_data = false;  // the data folder cannot be made
  std::function<void()> after_account_saved{};
  std::function<void()> before_leaving_site{};
  std::chrono::milliseconds short_timeout = 500ms;
};

class AccountFlow : public ::testing::Test {
 protected:
  void start(Options options = {}) {
    refreshes = 0;
    redials = 0;
    site = SiteStandIn::start().value();
    set_origin(site->origin());
    protector = std::make_shared<SecretProtector>(keys / "secret.key");
    if (options.stored_session) {
      const std::string token = protector->protect("stored-token", token_purpose).value();
      EXPECT_TRUE(write_file(data / "account.json",
                             R"({"token":")" + token +
                                 R"(","user":{"id":"u1","name":"Ann","email":"ann@example.com","email_verified":true},"checked_at_ms":5})"));
    }
    std::filesystem::path data_dir = data.path();
    if (options.unwritable_data) {
      EXPECT_TRUE(write_file(data / "blocker", "x"));
      data_dir = data / "blocker/data";
    }
    fw::AppBuilder builder;
    builder.runtime_options({.worker_threads = 2, .blocking_threads = 4});
    // The account's table as the dispatcher runs it: a sync body at once, an async one as the
    // command's task.
    builder.invoke_handler([table = account_commands()](fw::CommandRequest& request) {
      for (const commands::CommandEntry& entry : table) {
        if (entry.name != request.command()) continue;
        if (const auto* sync = std::get_if<commands::SyncBody>(&entry.body)) return (*sync)(request);
        return fw::run_command_task(request, "", std::get<commands::AsyncBody>(entry.body));
      }
    });
    auto app = builder.build(fw::generated_context(fw::packs::fixture_assets()));
    ASSERT_TRUE(app) << app.error();
    auto started = fw::HeadlessHost::start(std::move(app).value());
    ASSERT_TRUE(started) << started.error();
    host = std::move(started).value();
    relay_keys = std::make_shared<machines::RelayKeyStore>(data_dir, *protector);
    auto created = AccountManager::create(AccountManagerOptions{
        .data_dir = data_dir,
        .site_origin = [this] {
          std::lock_guard lock(origin_mutex);
          return origin;
        },
        .clock = &clock,
        .protector = protector,
        .relay_keys = relay_keys,
        .on_signed_out = {},
        .hooks = {.spawn_machines_refresh =
                      [this](const fw::AppHandle&) {
                        ++refreshes;
                        refreshed.open();
                      },
                  .redial_relay_gateways = [this](const fw::AppHandle&) -> asio::awaitable<void> {
                    ++redials;
                    redialed.open();
                    co_return;
                  },
                  .local_gateway_endpoint_id =
                      [](const fw::AppHandle&) -> asio::awaitable<std::optional<machines::EndpointId>> {
                    co_return std::nullopt;
                  },
                  .paired_host_ids = [] { return std::vector<std::string>{"p2p:" + std::string(gateway_hex)}; }},
        .http = {},
        .short_timeout = options.short_timeout,
        .runtime = &host->handle().runtime(),
        .after_account_saved = std::move(options.after_account_saved),
        .before_leaving_site = std::move(options.before_leaving_site)});
    ASSERT_TRUE(created) << created.error();
    manager = created.value();
    manage_account_manager(host->handle(), manager);
    for (const char* event : {"account-changed", "account-machines-changed"}) {
      auto handler = host->make_callback();
      auto listened = host->call("plugin:event|listen", {{"event", event}, {"handler", handler}});
      ASSERT_TRUE(listened && listened->ok);
      handlers[event] = handler;
    }
  }

  void TearDown() override {
    if (site) site->stop();
    if (host) end_application();
  }

  // Ends the application. The application holds the manager too; dropping ours first lets
  // the application's end end it. A task or site call left parked at the end holds the
  // application, whose runtime holds that task: nothing of it would ever be freed.
  void end_application() {
    manager.reset();
    std::weak_ptr<fw::AppCore> core = host->handle().core();
    host.reset();
    EXPECT_TRUE(core.expired()) << "the application outlived its end";
  }

  void set_origin(std::string value) {
    std::lock_guard lock(origin_mutex);
    origin = std::move(value);
  }

  nlohmann::json call(const std::string& command) {
    auto reply = host->call(command, nlohmann::json::object(), wait_limit);
    EXPECT_TRUE(reply) << command << " gave no reply";
    if (!reply) return nullptr;
    EXPECT_TRUE(reply->ok) << command << ": " << reply->text;
    return reply->value;
  }

  // The payload of the next event of this name.
  nlohmann::json next_event(const std::string& event) {
    auto message = host->wait_callback(handlers.at(event), wait_limit);
    EXPECT_TRUE(message) << "no " << event;
    if (!message) return nullptr;
    return nlohmann::json::parse(message->body.json)["payload"];
  }

  // Lets the poll wake up after its pause of `secs` seconds and waits for its request.
  void poll_once(std::uint64_t secs, std::size_t token_requests) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
    ASSERT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(secs));
    clock.advance(std::chrono::seconds(secs));
    ASSERT_TRUE(site->wait_for("POST", paths::device_token, token_requests, wait_limit));
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(host->handle().executor(), std::move(task), asio::use_future).get();
  }

  std::string app_id() { return relay_keys->endpoint_ids().at(0).text(); }

  // Registers the app's endpoint in a task of its own.
  std::future<void> start_registration() {
    auto endpoints = manager->app_relay_endpoints();
    return asio::co_spawn(host->handle().executor(), manager->register_relay_endpoints(endpoints),
                          asio::use_future);
  }

  TempDir data;
  TempDir keys;
  ManualClock clock{1'700'000'000'000};
  std::unique_ptr<SiteStandIn> site;
  std::mutex origin_mutex;
  std::string origin;
  std::shared_ptr<SecretProtector> protector;
  std::shared_ptr<machines::RelayKeyStore> relay_keys;
  std::shared_ptr<AccountManager> manager;
  std::unique_ptr<fw::HeadlessHost> host;
  std::map<std::string, std::uint32_t> handlers;
  std::atomic<int> refreshes{0};
  std::atomic<int> redials{0};
  Gate redialed;
  Gate refreshed;  // a sign-in has finished and started its signed-in work
};

TEST_F(AccountFlow, SignInPollsWithTheIntervalAndSlowDownThenStoresAndRegisters) {
  start();
  LogCapture logs;
  site->enqueue("POST", paths::device_code,
                replies::device_code("dev-1", "abcd efgh", "https://site/device", 600, std::nullopt,
                                     "https://site/device?code=ABCDEFGH"));
  site->enqueue("POST", paths::device_token, replies::error_code("authorization_pending"));
  site->enqueue("POST", paths::device_token, replies::error_code("slow_down"));
  site->enqueue("POST", paths::device_token, replies::error_code("authorization_pending"));
  site->enqueue("POST", paths::device_token, replies::granted("issued-token"));
  site->enqueue("GET", paths::get_session, replies::session(wire_user, "replacement-token"));

  nlohmann::json begun = call("account_sign_in_begin");
  EXPECT_EQ(dump_json(begun), R"({"expires_at_ms":1700000600000,"state":"signing_in","user_code":"ABCD-EFGH",)"
                              R"("verification_url":"https://site/device?code=ABCDEFGH"})");
  EXPECT_EQ(next_event("account-changed")["state"], "signing_in");
  auto code_request = site->requests("POST", paths::device_code).at(0);
  EXPECT_EQ(code_request.body, R"({"client_id":"palvenor-app"})");
  EXPECT_EQ(code_request.header("Content-Type"), "application/json");
  EXPECT_FALSE(code_request.header("Authorization"));

  poll_once(5, 1);   // pending
  poll_once(5, 2);   // slow_down
  poll_once(10, 3);  // pending, the slower pace kept
  poll_once(10, 4);  // granted
  EXPECT_EQ(site->requests("POST", paths::device_token).at(0).body,
            R"({"client_id":"palvenor-app","device_code":"dev-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");

  nlohmann::json signed_in = next_event("account-changed");
  EXPECT_EQ(signed_in["state"], "signed_in");
  EXPECT_EQ(signed_in["site_origin"], site->origin());
  EXPECT_EQ(signed_in["user"]["email"], "ann@example.com");
  EXPECT_EQ(signed_in["checked_at_ms"], 1'700'000'000'000 + 30'000);
  EXPECT_EQ(dump_json(signed_in).find("token"), std::string::npos);
  EXPECT_EQ(site->requests("GET", paths::get_session).at(0).header("Authorization"), "Bearer issued-token");

  // The replacement token is the one kept, protected on disk.
  const std::string file = read_file(data / "account.json");
  EXPECT_EQ(file.find("replacement-token"), std::string::npos);
  EXPECT_EQ(manager->session()->token, "replacement-token");

  ASSERT_TRUE(site->wait_for("POST", paths::relay_endpoints, 1, wait_limit));
  auto registration = site->requests("POST", paths::relay_endpoints).at(0);
  EXPECT_EQ(registration.header("Authorization"), "Bearer replacement-token");
  EXPECT_EQ(registration.body, R"({"endpoints":[{"id":")" + app_id() +
                                   R"x(","kind":"app","label":"Palvenor app (linux)"},{"id":")x" +
                                   std::string(gateway_hex) + R"(","kind":"gateway"}]})");
  auto registered = logs.wait_for("account: relay endpoints registered", wait_limit);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->field("count"), "2");
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_TRUE(redialed.wait(wait_limit));
  EXPECT_EQ(redials.load(), 1);
  EXPECT_EQ(call("account_status")["state"], "signed_in");
  // Registering again in the same session sends nothing.
  auto again = manager->app_relay_endpoints();
  run(manager->register_relay_endpoints(again));
  EXPECT_EQ(site->requests("POST", paths::relay_endpoints).size(), 1u);
}

// What a person does in the default run: sign in against the site-standin program, confirming
// the code on its page.
TEST_F(AccountFlow, APersonSignsInOnTheSiteStandInOfTheDefaultRun) {
  start();
  auto program = testkit::ChildProcess::start(
      {.argv = {testkit::standin_bin_dir() + "/site-standin"}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(program.ok()) << program.error();
  const std::string first = program.value()->read_line(wait_limit).value_or("");
  const std::string prefix = "site-standin: serving ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string standin = first.substr(prefix.size());
  set_origin(standin);

  nlohmann::json begun = call("account_sign_in_begin");
  ASSERT_EQ(begun["state"], "signing_in") << begun.dump();
  const std::string code = begun["user_code"];
  EXPECT_EQ(begun["verification_url"], standin + "/device?user_code=" + code);
  httplib::Client page(standin);
  auto confirmed = page.Post("/device", "user_code=" + code, "application/x-www-form-urlencoded");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->status, 200);
  EXPECT_EQ(next_event("account-changed")["state"], "signing_in");

  // The poll's request after its pause gets the token; the session names the account.
  ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(1));
  clock.advance(std::chrono::seconds(1));
  nlohmann::json status = next_event("account-changed");
  while (!status.is_null() && status["state"] == "signing_in") status = next_event("account-changed");
  ASSERT_FALSE(status.is_null());
  ASSERT_EQ(status["state"], "signed_in") << status.dump();
  EXPECT_EQ(status["user"]["email"], "demo@example.invalid");
  EXPECT_EQ(status["site_origin"], standin);
}

TEST_F(AccountFlow, SignInsThatEndTellTheirReason) {
  struct Case {
    const char* name;
    std::uint64_t expires_in;
    std::vector<testkit::ScriptedReply> token_replies;
    std::string reason;
    std::size_t token_requests;
  };
  const std::vector<Case> cases = {
      {"denied", 600, {replies::error_code("access_denied")}, "The sign-in was denied in the browser.", 1},
      {"expired at the site", 600, {replies::error_code("expired_token")}, "The code expired before it was confirmed.", 1},
      {"other code", 600, {replies::error_code("invalid_grant")}, "", 1},
      {"expired here", 0, {}, "The code expired before it was confirmed.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    start();
    site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", c.expires_in, 1));
    for (const auto& reply : c.token_replies) site->enqueue("POST", paths::device_token, reply);
    call("account_sign_in_begin");
    EXPECT_EQ(next_event("account-changed")["state"], "signing_in");
    ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
    clock.advance(1s);
    nlohmann::json ended = next_event("account-changed");
    const std::string reason =
        c.reason.empty() ? site->origin().substr(7) + " ended the sign-in (invalid_grant)." : c.reason;
    EXPECT_EQ(ended, (nlohmann::json{{"state", "signed_out"}, {"reason", reason}}));
    EXPECT_EQ(next_event("account-machines-changed")["machines"], nlohmann::json::array());
    EXPECT_EQ(site->requests("POST", paths::device_token).size(), c.token_requests);
  }
}

TEST_F(AccountFlow, ASessionThatCannotBeSavedIsNotKeptAndIsEnded) {
  start({.unwritable_data = true});
  LogCapture logs;
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600, 1));
  site->enqueue("POST", paths::device_token, replies::granted("unsaved-token"));
  site->enqueue("GET", paths::get_session, replies::session(wire_user));
  call("account_sign_in_begin");
  next_event("account-changed");
  poll_once(1, 1);
  nlohmann::json ended = next_event("account-changed");
  EXPECT_EQ(ended["state"], "signed_out");
  EXPECT_EQ(ended["reason"].get<std::string>().rfind(
                "Signed in, but the session could not be saved on this device: ", 0),
            0u);
  EXPECT_TRUE(logs.find("could not write account.json"));
  ASSERT_TRUE(site->wait_for("POST", paths::sign_out, 1, wait_limit));
  EXPECT_EQ(site->requests("POST", paths::sign_out).at(0).header("Authorization"), "Bearer unsaved-token");
}

TEST_F(AccountFlow, CancelStopsThePollAndOnlyWhileSigningIn) {
  start();
  EXPECT_EQ(dump_json(call("account_sign_in_cancel")), R"({"reason":null,"state":"signed_out"})");
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600));
  call("account_sign_in_begin");
  next_event("account-changed");
  ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
  EXPECT_EQ(call("account_sign_in_cancel"),
            (nlohmann::json{{"state", "signed_out"}, {"reason", "Sign-in cancelled."}}));
  EXPECT_EQ(next_event("account-changed")["reason"], "Sign-in cancelled.");
  // The cancelled poll's pause ends; a new sign-in then polls once. Its request is the
  // marker: by the time it has arrived, a cancelled poll that went on would have asked too.
  clock.advance(60s);
  site->enqueue("POST", paths::device_code, replies::device_code("second", "u", "https://v", 600, 1));
  call("account_sign_in_begin");
  next_event("account-changed");
  ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
  clock.advance(1s);
  ASSERT_TRUE(site->wait_for("POST", paths::device_token, 1, wait_limit));
  for (const auto& request : site->requests("POST", paths::device_token)) {
    EXPECT_NE(request.body.find("\"second\""), std::string::npos) << request.body;
  }
}

TEST_F(AccountFlow, BeginFailuresChangeNothing) {
  start();
  site->enqueue("POST", paths::device_code, replies::error_code("invalid_client"));
  site->enqueue("POST", paths::device_code, replies::json(200, {{"device_code", "d"}}));
  auto refused = host->call("account_sign_in_begin", nlohmann::json::object(), wait_limit);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, site->origin().substr(7) + " refused the sign-in request (invalid_client)");
  auto undecodable = host->call("account_sign_in_begin", nlohmann::json::object(), wait_limit);
  ASSERT_TRUE(undecodable);
  EXPECT_FALSE(undecodable->ok);
  EXPECT_EQ(undecodable->value.get<std::string>().rfind("Couldn't reach " + site->origin().substr(7) + ": ", 0), 0u);
  EXPECT_EQ(call("account_status")["state"], "signed_out");
}

TEST_F(AccountFlow, CheckKeepsTheSessionWhenUnreachableAndDropsItWhenGone) {
  start({.stored_session = true});
  EXPECT_EQ(call("account_status")["checked_at_ms"], 5);

  // 401 and an unreachable site keep the session with the failure as last_error.
  site->enqueue("GET", paths::get_session, replies::status(401));
  nlohmann::json kept = call("account_refresh");
  EXPECT_EQ(kept["state"], "signed_in");
  EXPECT_EQ(kept["last_error"], site->origin().substr(7) + " answered 401 Unauthorized");
  EXPECT_EQ(next_event("account-changed"), kept);

  const std::string real_origin = site->origin();
  site->stop();
  nlohmann::json unreachable = call("account_refresh");
  EXPECT_EQ(unreachable["last_error"], "Couldn't reach " + real_origin.substr(7) + ": connection failed");
  EXPECT_EQ(unreachable["checked_at_ms"], 5);
  next_event("account-changed");
  EXPECT_TRUE(std::filesystem::exists(data / "account.json"));

  // A confirmed check takes the replacement token and clears last_error; the next check
  // sends the new token; the answer null signs the device out.
  TearDown();
  start({.stored_session = true});
  site->enqueue("GET", paths::get_session, replies::session(wire_user, "rotated"));
  site->enqueue("GET", paths::get_session, replies::no_session());
  nlohmann::json confirmed = call("account_refresh");
  EXPECT_EQ(confirmed["last_error"], nullptr);
  EXPECT_EQ(confirmed["checked_at_ms"], 1'700'000'000'000);
  EXPECT_EQ(site->requests("GET", paths::get_session).at(0).header("Authorization"), "Bearer stored-token");
  nlohmann::json gone = call("account_refresh");
  EXPECT_EQ(site->requests("GET", paths::get_session).at(1).header("Authorization"), "Bearer rotated");
  EXPECT_EQ(gone, (nlohmann::json{{"state", "signed_out"},
                                  {"reason", "This device was signed out: the session was revoked or expired."}}));
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
  next_event("account-changed");  // confirmed
  EXPECT_EQ(next_event("account-changed"), gone);
  EXPECT_EQ(next_event("account-machines-changed")["machines"], nlohmann::json::array());
  // Signed out: no request.
  call("account_refresh");
  EXPECT_EQ(site->requests("GET", paths::get_session).size(), 2u);
}

TEST_F(AccountFlow, SignOutRemovesEndpointsAtTheStoredSiteAndDeletesTheFile) {
  start({.stored_session = true});
  auto other = SiteStandIn::start().value();
  set_origin(other->origin());  // configured elsewhere since the session was made
  site->enqueue("DELETE", paths::relay_endpoints, replies::status(404));
  LogCapture logs;
  nlohmann::json out = call("account_sign_out");
  EXPECT_EQ(out, (nlohmann::json{{"state", "signed_out"}, {"reason", nullptr}}));
  auto removal = site->requests("DELETE", paths::relay_endpoints);
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_EQ(removal[0].body, R"({"ids":[")" + app_id() + R"("]})");
  EXPECT_EQ(removal[0].header("Authorization"), "Bearer stored-token");
  auto end = site->requests("POST", paths::sign_out);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].body, "{}");
  EXPECT_EQ(end[0].header("Authorization"), "Bearer stored-token");
  EXPECT_TRUE(other->requests().empty());
  EXPECT_EQ(logs.find("account: relay endpoints not removed")->field("status"), "404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
  EXPECT_EQ(next_event("account-changed"), out);
  EXPECT_EQ(next_event("account-machines-changed")["machines"], nlohmann::json::array());

  // Already signed out: nothing is sent, the command still answers and tells the page.
  call("account_sign_out");
  EXPECT_EQ(site->requests().size(), 2u);
  EXPECT_EQ(next_event("account-changed"), out);
  other->stop();
}

TEST_F(AccountFlow, ASiteChangeSignsOutAtTheOldSiteWithItsReason) {
  start({.stored_session = true});
  EXPECT_TRUE(relay_signed_in());
  auto other = SiteStandIn::start().value();
  set_origin(other->origin());
  fw::AppHandle app = host->handle();
  std::string reason = "Signed out of old.example: the server changed.";
  run(manager->leave_site(app, reason));
  EXPECT_EQ(next_event("account-changed"),
            (nlohmann::json{{"state", "signed_out"}, {"reason", "Signed out of old.example: the server changed."}}));
  EXPECT_EQ(site->requests("DELETE", paths::relay_endpoints).size(), 1u);
  EXPECT_EQ(site->requests("POST", paths::sign_out).size(), 1u);
  EXPECT_TRUE(other->requests().empty());
  EXPECT_FALSE(relay_signed_in());
  other->stop();
}

TEST_F(AccountFlow, SignOutAgainstAHangingSiteStillEnds) {
  start({.stored_session = true});
  site->enqueue("DELETE", paths::relay_endpoints, replies::hang());
  site->enqueue("POST", paths::sign_out, replies::hang());
  LogCapture logs;
  nlohmann::json out = call("account_sign_out");
  EXPECT_EQ(out["state"], "signed_out");
  EXPECT_EQ(logs.find("account: removing relay endpoints did not reach the site")->field("err"), "timed out");
  EXPECT_EQ(logs.find("account: sign-out did not reach the site")->field("err"), "timed out");
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
}

// A second begin replaces the first sign-in; the first poll's late token is ended, not kept.
TEST_F(AccountFlow, ANewBeginReplacesTheRunningSignIn) {
  start();
  Gate gate;
  site->enqueue("POST", paths::device_code, replies::device_code("first", "aaaa-aaaa", "https://v", 600, 1));
  site->enqueue("POST", paths::device_code, replies::device_code("second", "bbbb-bbbb", "https://v", 600, 1));
  site->set_responder("POST", paths::device_token, [&gate](const testkit::RecordedRequest& request) {
    if (request.body.find("\"first\"") == std::string::npos) return replies::error_code("authorization_pending");
    gate.wait(wait_limit);
    return replies::granted("first-token");
  });
  call("account_sign_in_begin");
  next_event("account-changed");
  poll_once(1, 1);  // the first code's token request is held at the site
  EXPECT_EQ(call("account_sign_in_begin")["user_code"], "BBBB-BBBB");
  gate.open();
  ASSERT_TRUE(site->wait_for("POST", paths::sign_out, 1, wait_limit));
  EXPECT_EQ(site->requests("POST", paths::sign_out).at(0).header("Authorization"), "Bearer first-token");
  EXPECT_EQ(call("account_status")["user_code"], "BBBB-BBBB");
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
}

TEST_F(AccountFlow, RegistrationFiltersAndHoldsBackAfterAFailure) {
  start({.stored_session = true});
  LogCapture logs;
  auto gateway = gateway_endpoint_for_host("p2p:" + std::string(gateway_hex)).value();
  site->enqueue("POST", paths::relay_endpoints, replies::status(403));
  run(manager->ensure_relay_endpoints(gateway));
  auto failed = logs.find("account: could not register relay endpoints");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("message"), site->origin().substr(7) + " answered 403 Forbidden");
  EXPECT_EQ(failed->field("current"), "true");
  run(manager->ensure_relay_endpoints(gateway));  // within 60 s: nothing
  EXPECT_EQ(site->requests("POST", paths::relay_endpoints).size(), 1u);
  std::vector<RelayEndpoint> twice{gateway, gateway};
  run(manager->register_relay_endpoints(twice));  // no hold-back here; the id goes once
  auto sent = site->requests("POST", paths::relay_endpoints);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"endpoints":[{"id":")" + std::string(gateway_hex) + R"(","kind":"gateway"}]})");
  run(manager->ensure_relay_endpoints(gateway));  // the success lifted the hold-back; the app id is new
  EXPECT_EQ(site->requests("POST", paths::relay_endpoints).size(), 3u);
  run(manager->ensure_relay_endpoints(gateway));  // everything registered
  EXPECT_EQ(site->requests("POST", paths::relay_endpoints).size(), 3u);
  // Signed out: nothing is sent.
  run(manager->set_signed_out(SignedOut{}));
  auto app_endpoints = manager->app_relay_endpoints();
  run(manager->register_relay_endpoints(app_endpoints));
  EXPECT_EQ(site->requests("POST", paths::relay_endpoints).size(), 3u);
}

TEST_F(AccountFlow, StartupTaskWithAStoredSession) {
  start({.stored_session = true});
  site->enqueue("GET", paths::get_session, replies::status(401));
  {
    fw::AppHandle app = host->handle();
    run(manager->startup_task(app));
  }
  EXPECT_EQ(manager->status().index(), 2u);
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(redials.load(), 1);
  EXPECT_EQ(site->requests("POST", paths::relay_endpoints).size(), 1u);

  TearDown();
  start({.stored_session = true});
  site->enqueue("GET", paths::get_session, replies::no_session());
  {
    fw::AppHandle app = host->handle();
    run(manager->startup_task(app));
  }
  EXPECT_EQ(manager->status().index(), 0u);
  EXPECT_EQ(refreshes.load(), 0);
  EXPECT_EQ(redials.load(), 0);
  EXPECT_TRUE(site->requests("POST", paths::relay_endpoints).empty());
}

// A token issued after the configured site changed is ended at the site that issued it; the
// site configured now never sees it.
TEST_F(AccountFlow, ATokenThatArrivesAfterASiteChangeIsEndedWhereItWasIssued) {
  start();
  auto other = SiteStandIn::start().value();
  Gate gate;
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600, 1));
  site->set_responder("POST", paths::device_token, [&gate](const testkit::RecordedRequest&) {
    gate.wait(wait_limit);
    return replies::granted("late-token");
  });
  call("account_sign_in_begin");
  next_event("account-changed");
  poll_once(1, 1);  // the token request is now held at the site
  set_origin(other->origin());
  fw::AppHandle app = host->handle();
  std::string reason = "Signed out of old: the server changed.";
  run(manager->leave_site(app, reason));
  EXPECT_EQ(next_event("account-changed")["reason"], "Signed out of old: the server changed.");
  gate.open();
  ASSERT_TRUE(site->wait_for("POST", paths::sign_out, 1, wait_limit));
  EXPECT_EQ(site->requests("POST", paths::sign_out).at(0).header("Authorization"), "Bearer late-token");
  EXPECT_TRUE(site->requests("GET", paths::get_session).empty());
  EXPECT_TRUE(other->requests().empty());
  EXPECT_EQ(manager->status().index(), 0u);
  other->stop();
}

// The site calls run on the application's blocking pool: an application that ends while one
// is still waiting for the site joins it before its io_context goes, so that the answer never
// reaches a destroyed io_context.
TEST_F(AccountFlow, AnApplicationEndingDuringASiteCallJoinsIt) {
  start({.stored_session = true});
  std::atomic<bool> answered{false};
  site->set_responder("GET", paths::get_session, [&answered](const testkit::RecordedRequest&) {
    Gate never;
    never.wait(500ms);  // held past the application's end
    answered = true;
    return replies::session(wire_user);
  });
  {
    fw::AppHandle app = host->handle();
    asio::co_spawn(app.executor(), manager->check_session(app), asio::detached);
  }
  ASSERT_TRUE(site->wait_for("GET", paths::get_session, 1, wait_limit));
  end_application();
  EXPECT_TRUE(answered);
}

// The application ends while a poll's token request is at the site: the abort finds no timer to
// cancel, so the poll must see the end itself when the "pending" answer comes, not wait again.
TEST_F(AccountFlow, AnApplicationEndingDuringAPollRequestEndsThePoll) {
  start();
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600, 1));
  std::atomic<bool> answered{false};
  site->set_responder("POST", paths::device_token, [&answered](const testkit::RecordedRequest&) {
    Gate never;
    never.wait(500ms);  // held past the application's end
    answered = true;
    return replies::error_code("authorization_pending");
  });
  call("account_sign_in_begin");
  next_event("account-changed");
  ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
  clock.advance(1s);
  ASSERT_TRUE(site->wait_for("POST", paths::device_token, 1, wait_limit));
  end_application();
  EXPECT_TRUE(answered);
}

// A session check whose answer comes while sign-out deletes the file must not write it back.
TEST_F(AccountFlow, ACheckDuringSignOutCannotBringTheFileBack) {
  start({.stored_session = true});
  Gate answer;
  site->set_responder("GET", paths::get_session, [&answer](const testkit::RecordedRequest&) {
    answer.wait(wait_limit);
    return replies::session(wire_user);
  });
  fw::AppHandle app = host->handle();
  auto check = asio::co_spawn(app.executor(), manager->check_session(app), asio::use_future);
  ASSERT_TRUE(site->wait_for("GET", paths::get_session, 1, wait_limit));
  SignOutOps ops{.app_endpoint_ids = [] { return std::vector<std::string>{}; },
                 .delete_account_file = [&] {
                   std::filesystem::remove(data / "account.json");
                   answer.open();
                   // Give the check every chance to write while the deletion is under way.
                   check.wait_for(1s);
                 }};
  SignedOut end{};
  AccountStatus out = run(manager->sign_out(end, ops));
  EXPECT_EQ(out.index(), 0u);
  check.wait();
  EXPECT_EQ(check.get().index(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
}

// A cancel that comes while the approved sign-in writes its file wins: the session is not
// kept, its file is removed and the token is ended at the site.
TEST_F(AccountFlow, ACancelDuringTheFinalStepWinsAndTheTokenIsEnded) {
  std::atomic<bool> cancelled{false};
  // Set on the manager's strand, read here: the promise is what orders the two.
  std::promise<AccountStatus> cancel_status;
  start({.after_account_saved = [&] {
    if (!cancelled.exchange(true)) cancel_status.set_value(manager->cancel_sign_in(host->handle()));
  }});
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600, 1));
  site->enqueue("POST", paths::device_token, replies::granted("won-token"));
  site->enqueue("GET", paths::get_session, replies::session(wire_user));
  call("account_sign_in_begin");
  next_event("account-changed");
  poll_once(1, 1);
  ASSERT_TRUE(site->wait_for("POST", paths::sign_out, 1, wait_limit));
  EXPECT_EQ(site->requests("POST", paths::sign_out).at(0).header("Authorization"), "Bearer won-token");
  auto cancel_answer = cancel_status.get_future();
  ASSERT_EQ(cancel_answer.wait_for(wait_limit), std::future_status::ready);
  EXPECT_EQ(account_status_json(cancel_answer.get())["reason"], "Sign-in cancelled.");
  EXPECT_EQ(dump_json(account_status_json(manager->status())), R"({"state":"signed_out","reason":"Sign-in cancelled."})");
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
  EXPECT_TRUE(site->requests("POST", paths::relay_endpoints).empty());
}


// The expiry is tested after the whole pause: a code that expires within the interval ends
// the sign-in when the interval is over, without a token request.
TEST_F(AccountFlow, TheExpiryIsTestedAfterTheWholeInterval) {
  start();
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 5, 10));
  call("account_sign_in_begin");
  EXPECT_EQ(next_event("account-changed")["state"], "signing_in");
  ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), 10s);
  clock.advance(10s);
  EXPECT_EQ(next_event("account-changed"),
            (nlohmann::json{{"state", "signed_out"}, {"reason", "The code expired before it was confirmed."}}));
  EXPECT_TRUE(site->requests("POST", paths::device_token).empty());
}

// Site-chosen intervals too large for the clock: the pause lasts to the clock's end, sending no
// token request; the sign-in stays until it is cancelled.
TEST_F(AccountFlow, AHugeIntervalNeverHammers) {
  for (const std::uint64_t interval : {std::uint64_t{9'223'372'036}, std::uint64_t{10'000'000'000},
                                       std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(interval);
    TearDown();
    start();
    site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600, interval));
    call("account_sign_in_begin");
    EXPECT_EQ(next_event("account-changed")["state"], "signing_in");
    ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
    EXPECT_GT(*clock.next_deadline() - clock.steady_now(), std::chrono::hours(24 * 365 * 50));
    clock.advance(600s);
    EXPECT_EQ(call("account_status")["state"], "signing_in");
    EXPECT_TRUE(site->requests("POST", paths::device_token).empty());
    call("account_sign_in_cancel");
    EXPECT_EQ(next_event("account-changed")["state"], "signed_out");
  }
}

// A sign-in that finishes after a site change looked at the state and before it acts is
// signed out like any session: its file goes and its token is ended.
TEST_F(AccountFlow, ASignInFinishingDuringASiteChangeIsSignedOut) {
  start({.before_leaving_site = [this] {
    clock.advance(1s);
    EXPECT_TRUE(refreshed.wait(wait_limit));
  }});
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600, 1));
  site->enqueue("POST", paths::device_token, replies::granted("finishing-token"));
  site->enqueue("GET", paths::get_session, replies::session(wire_user));
  call("account_sign_in_begin");
  next_event("account-changed");
  ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
  fw::AppHandle app = host->handle();
  std::string reason = "Signed out of old: the server changed.";
  run(manager->leave_site(app, reason));
  EXPECT_EQ(dump_json(account_status_json(manager->status())),
            R"({"state":"signed_out","reason":"Signed out of old: the server changed."})");
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
  auto ended = site->requests("POST", paths::sign_out);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].header("Authorization"), "Bearer finishing-token");
}

// The page's sign-out during a sign-in cancels it; nothing is sent to the site.
TEST_F(AccountFlow, SignOutDuringASignInCancelsIt) {
  start();
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600, 1));
  call("account_sign_in_begin");
  next_event("account-changed");
  EXPECT_EQ(call("account_sign_out"), (nlohmann::json{{"state", "signed_out"}, {"reason", "Sign-in cancelled."}}));
  EXPECT_EQ(next_event("account-changed")["reason"], "Sign-in cancelled.");
  EXPECT_TRUE(site->requests("POST", paths::sign_out).empty());
}

// A code that arrives after the configured site changed is not offered.
TEST_F(AccountFlow, ACodeFromASiteNoLongerConfiguredIsNotOffered) {
  start();
  auto other = SiteStandIn::start().value();
  site->set_responder("POST", paths::device_code, [&](const testkit::RecordedRequest&) {
    set_origin(other->origin());
    return replies::device_code("d", "u", "https://v", 600, 1);
  });
  EXPECT_EQ(call("account_sign_in_begin"), (nlohmann::json{{"state", "signed_out"}, {"reason", nullptr}}));
  EXPECT_EQ(manager->status().index(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);
  other->stop();
}

// A check answered after its session was replaced by a new sign-in leaves the new session
// alone, even when the answer says the old one is gone.
TEST_F(AccountFlow, ACheckAnsweredAfterANewSignInChangesNothing) {
  start({.stored_session = true});
  Gate answer;
  std::atomic<int> checks{0};
  site->set_responder("GET", paths::get_session, [&](const testkit::RecordedRequest&) {
    if (checks++ == 0) {
      answer.wait(wait_limit);
      return replies::no_session();
    }
    return replies::session(wire_user);
  });
  fw::AppHandle app = host->handle();
  auto check = asio::co_spawn(app.executor(), manager->check_session(app), asio::use_future);
  ASSERT_TRUE(site->wait_for("GET", paths::get_session, 1, wait_limit));
  run(manager->set_signed_out(SignedOut{}));
  site->enqueue("POST", paths::device_code, replies::device_code("d", "u", "https://v", 600, 1));
  site->enqueue("POST", paths::device_token, replies::granted("new-token"));
  call("account_sign_in_begin");
  poll_once(1, 1);
  ASSERT_TRUE(refreshed.wait(wait_limit));
  answer.open();
  EXPECT_EQ(check.get().index(), 2u);
  EXPECT_EQ(manager->session()->token, "new-token");
  EXPECT_TRUE(std::filesystem::exists(data / "account.json"));
}

// A registration that the site accepts after its session ended is not taken for one of the
// session that follows.
TEST_F(AccountFlow, ARegistrationOutlivingItsSessionIsNotRecorded) {
  // The registration must not time out while it is held at the site.
  start({.stored_session = true, .short_timeout = 20s});
  LogCapture logs;
  Gate answer;
  site->set_responder("POST", paths::relay_endpoints, [&](const testkit::RecordedRequest&) {
    answer.wait(wait_limit);
    return replies::status(200);
  });
  fw::AppHandle app = host->handle();
  auto registering = start_registration();
  ASSERT_TRUE(site->wait_for("POST", paths::relay_endpoints, 1, wait_limit));
  run(manager->set_signed_out(SignedOut{}));
  answer.open();
  registering.get();
  EXPECT_TRUE(logs.find("account: relay endpoints registered for a session since ended; not recorded"));
  EXPECT_FALSE(logs.find("account: relay endpoints registered"));
}

// Sign-out waits for a registration in flight, so that its removal cannot overtake it.
TEST_F(AccountFlow, SignOutWaitsForARegistrationInFlight) {
  // The registration must not time out while it is held at the site.
  start({.stored_session = true, .short_timeout = 20s});
  Gate answer;
  std::atomic<bool> registration_answered{false};
  std::atomic<bool> removal_overtook{false};
  site->set_responder("POST", paths::relay_endpoints, [&](const testkit::RecordedRequest&) {
    answer.wait(wait_limit);
    registration_answered = true;
    return replies::status(200);
  });
  site->set_responder("DELETE", paths::relay_endpoints, [&](const testkit::RecordedRequest&) {
    if (!registration_answered) removal_overtook = true;
    return replies::status(200);
  });
  fw::AppHandle app = host->handle();
  auto registering = start_registration();
  ASSERT_TRUE(site->wait_for("POST", paths::relay_endpoints, 1, wait_limit));
  SignedOut end{};
  auto signing_out = asio::co_spawn(app.executor(), manager->sign_out(end), asio::use_future);
  // A sign-out that does not wait sends its removal now; give it the chance before the
  // registration is answered.
  site->wait_for("DELETE", paths::relay_endpoints, 1, 1s);
  answer.open();
  registering.get();
  EXPECT_EQ(signing_out.get().index(), 0u);
  EXPECT_EQ(site->requests("DELETE", paths::relay_endpoints).size(), 1u);
  EXPECT_FALSE(removal_overtook.load());
}

// A token rotated by a check while sign-out was ending the session it had seen is ended too.
TEST_F(AccountFlow, ASessionRotatedDuringSignOutIsEndedToo) {
  // The removal is held at the site until the check is done: it must not time out meanwhile.
  start({.stored_session = true, .short_timeout = 20s});
  site->enqueue("GET", paths::get_session, replies::session(wire_user, "rotated-token"));
  fw::AppHandle app = host->handle();
  // The check runs, and rotates the token, while the removal of the endpoints is at the site.
  site->set_responder("DELETE", paths::relay_endpoints, [&](const testkit::RecordedRequest&) {
    auto checked = asio::co_spawn(app.executor(), manager->check_session(app), asio::use_future);
    EXPECT_EQ(checked.wait_for(wait_limit), std::future_status::ready);
    return replies::status(200);
  });
  SignedOut end{};
  EXPECT_EQ(run(manager->sign_out(end)).index(), 0u);
  ASSERT_TRUE(site->wait_for("POST", paths::sign_out, 2, wait_limit));
  auto ended = site->requests("POST", paths::sign_out);
  EXPECT_EQ(ended[0].header("Authorization"), "Bearer stored-token");
  EXPECT_EQ(ended[1].header("Authorization"), "Bearer rotated-token");
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
}

}  // namespace
}  // namespace palv::account
