// Slack and Linear through the program's own parts: the shell on the headless host with the
// integrations linked in, the page's commands through the dispatcher, the Slack and Linear
// stand-ins on loopback HTTP, and the stand-in gw (through wsl.exe) for slack.set.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/secret_protector.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"
#include "gateway/events.hpp"
#include "gateway/live_hosts.hpp"
#include "gateway/manager.hpp"
#include "gateway/standins.hpp"
#include "integrations/linear_stand_in.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_stand_in.hpp"
#include "shell/backend.hpp"
#include "shell/integrations_link.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/process_memory.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::SlackStandIn;

// The prefix decides what slack_connect does with a token: xoxp- fills the "user" slot and xoxb-
// the "bot" slot, and the xoxa- token tried below is refused without a request.
constexpr const char* user_token = "xoxp-user-1";
constexpr const char* bot_token = "xoxb-bot-1";

class IntegrationsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto slack = testkit::SlackStandIn::start();
    ASSERT_TRUE(slack) << slack.error();
    slack_ = std::move(slack).value();
    auto linear = testkit::LinearStandIn::start();
    ASSERT_TRUE(linear) << linear.error();
    linear_ = std::move(linear).value();
    integrations::detail::TestServices services;
    services.slack_origin = slack_->origin();
    services.linear_origin = linear_->origin();
    // timeout_ is copied here, so a derived fixture has to change it in its constructor; a change
    // in the test body would come too late.
    services.timeout = timeout_;
    services.protector = std::make_shared<SecretProtector>(keys_ / "secret.key");
    integrations::detail::set_services_for_tests(std::move(services));
    detail::reset_backend_for_tests();
    StartupLinks links;
    link_integrations(links);
    set_startup_links(std::move(links));
    host_ = testing::start_shell();
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    host_.reset();
    integrations::detail::set_services_for_tests(std::nullopt);
    detail::reset_backend_for_tests();
  }

  // The 30 s wait is longer than the 15 s service timeout, so a service that times out shows up as
  // an error reply and not as "no reply". A lost reply is recorded as a failure and replaced by a
  // default Reply, which lets the test go on.
  fw::HeadlessHost::Reply call(std::string command, Json args = Json::object()) {
    auto reply = host_->call(std::move(command), std::move(args), 30s);
    EXPECT_TRUE(reply) << "no reply";
    return reply ? *reply : fw::HeadlessHost::Reply{};
  }
  // The arguments are moved but the command is copied, because the failure message still prints
  // it. The check is not fatal: the value is returned even when the command failed, and the
  // caller's own comparison then fails as well.
  Json ok(std::string command, Json args = Json::object()) {
    auto reply = call(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.text;
    return reply.value;
  }
  // The mirror of ok(): the command must fail, and the returned value is the error object, whose
  // "code", "type" or "message" the tests compare.
  Json fails(std::string command, Json args = Json::object()) {
    auto reply = call(command, std::move(args));
    EXPECT_FALSE(reply.ok) << command << ": " << reply.text;
    return reply.value;
  }

  // Both tokens belong to workspace T1, so they can be saved side by side. U1 has a profile with a
  // real name and U2 only a plain name, which covers both sources of a display name: "Ada
  // Lovelace" and "bob". Threads and channels are left to each test.
  void add_workspace() {
    slack_->add_token(user_token, {"U1", "ada", "T1", "Acme", "https://acme.slack.com/"});
    slack_->add_token(bot_token, {"UB", "helper", "T1", "Acme", "https://acme.slack.com/"});
    slack_->add_user("U1", {{"id", "U1"}, {"profile", {{"real_name", "Ada Lovelace"}}}});
    slack_->add_user("U2", {{"id", "U2"}, {"name", "bob"}});
  }

  std::chrono::milliseconds timeout_ = 15s;
  testkit::TempDir keys_{"palv-integ-keys"};
  // Has to stay above data_env_, whose initializer reads this path. Members are destroyed in
  // reverse order, so the variable is restored before the directory object goes.
  testkit::TempDir data_{"palv-integ-e2e"};
  testkit::ScopedEnv data_env_{"GW_CLIENT_DATA_DIR", data_.path().string()};
  testkit::ScopedEnv site_env_{site_origin_variable, std::nullopt};
  std::unique_ptr<SlackStandIn> slack_;
  std::unique_ptr<testkit::LinearStandIn> linear_;
  std::unique_ptr<fw::HeadlessHost> host_;
};

// One long story in which each step builds on the saved state of the one before: no tokens, user
// token, both tokens, thread, notification, share, disconnect. Moving a step changes the expected
// errors and the call counts.
TEST_F(IntegrationsE2E, SlackTokensThreadNotifyAndShare) {
  add_workspace();
  EXPECT_EQ(ok("slack_status"), (Json{{"user", nullptr}, {"bot", nullptr}}));
  // The notifier names the user token first.
  EXPECT_EQ(fails("slack_notify", {{"text", "hi"}})["message"],
            "A Slack notification needs the Slack user token (xoxp-). Paste it in Options \xE2\x86\x92 Integrations.");

  const Json refused = fails("slack_connect", {{"token", "xoxa-2-app"}});
  EXPECT_EQ(refused["code"], "unauthorized");
  EXPECT_EQ(refused["message"].get<std::string>().size(), 155u);
  EXPECT_TRUE(slack_->calls().empty());

  // The space and line break imitate a sloppy paste; the Authorization header checked below
  // carries the bare token. Comparing the reply's text instead of its parsed value also pins the
  // order of the keys, which a Json comparison ignores.
  auto connected = call("slack_connect", {{"token", std::string(" ") + user_token + "\n"}});
  ASSERT_TRUE(connected.ok) << connected.text;
  EXPECT_EQ(connected.text, R"({"user":{"name":"Ada Lovelace","team_name":"Acme","team_domain":"acme"},"bot":null})");
  const auto auth = slack_->calls("auth.test");
  // Fatal, because the next lines index the first element.
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].authorization, std::string("Bearer ") + user_token);
  EXPECT_EQ(auth[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(auth[0].body, "");
  // The saved name comes from this second request: auth.test says "ada", while the profile in
  // users.info says "Ada Lovelace".
  EXPECT_EQ(slack_->calls("users.info").at(0).body, "user=U1");
  EXPECT_EQ(fails("slack_notify", {{"text", "hi"}})["message"],
            "A Slack notification needs the Slack bot token (xoxb-). Paste it in Options \xE2\x86\x92 Integrations.");

  // A bot of another workspace is refused and the file stays byte for byte.
  slack_->add_token("xoxb-other", {"UX", "x", "T2", "Other", "https://other.slack.com/"});
  std::ifstream before_in(data_ / "slack.json");
  // Stream iterators copy every character, whitespace included, so the later comparison would
  // notice even a reformatted file.
  const std::string before((std::istreambuf_iterator<char>(before_in)), {});
  // The token itself is valid, but its team is T2 while the saved user token belongs to T1.
  const Json wrong = fails("slack_connect", {{"token", "xoxb-other"}});
  EXPECT_EQ(wrong["code"], "wrong_workspace");
  EXPECT_EQ(wrong["message"], "This token is for Other, but the saved user token is for Acme. Use a token from the "
                              "same workspace, or disconnect the user token first.");
  std::ifstream after_in(data_ / "slack.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);

  // The bot keeps the name auth.test gave it. No users.info request is made for UB, as the list of
  // lookups further down confirms.
  EXPECT_EQ(ok("slack_connect", {{"token", bot_token}})["bot"],
            (Json{{"name", "helper"}, {"team_name", "Acme"}, {"team_domain", "acme"}}));

  // A thread of 5 messages read 2 replies a page, with mentions, a bot and a file.
  std::vector<Json> thread = {
      {{"ts", "1700000000.000100"}, {"user", "U1"}, {"text", "Deploy <@U2> &amp; <#C9|ops>\nsecond line"}},
      {{"ts", "1700000060.000200"}, {"user", "U2"}, {"text", "on it <https://ci.example/run|run 7>"}},
      {{"ts", "1700000120.000300"}, {"bot_id", "B1"}, {"user", "U9"}, {"bot_profile", {{"name", "CI"}}},
       {"text", "passed"}},
      {{"ts", "1700000180.000400"}, {"user", "U3"}, {"user_profile", {{"real_name", " Cy "}}},
       {"text", "log attached <@U4|dee>"}, {"files", Json::array({{{"name", "build.log"}, {"title", ""}}})}},
      {{"ts", "1700000240.000500"}, {"user", "U1"}, {"text", "thanks"}},
  };
  // A page size of 3 means the root plus two replies. The four replies therefore take two pages,
  // and the root comes with both, yet must be counted once.
  slack_->add_thread("C1", "1700000000.000100", thread, 3);
  slack_->add_channel("C1", {{"id", "C1"}, {"name", "general"}});
  // The link points at the third message and writes the channel in lower case. The request
  // expected below asks for channel C1 and the root's ts, so thread_ts wins over the p number and
  // the channel is upper-cased.
  const std::string link = "https://acme.slack.com/archives/c1/p1700000120000300?thread_ts=1700000000.000100";
  // The padding is trimmed off, but the link is otherwise returned as pasted, with its lower-case
  // channel.
  const Json read = ok("slack_thread", {{"url", "  " + link + "\n"}});
  EXPECT_EQ(read["url"], link);
  EXPECT_EQ(read["channel"], "#general");
  // The title is the first line of the root message after mentions and entities are resolved:
  // <@U2> becomes @bob through a lookup, &amp; becomes &, and <#C9|ops> uses its own label.
  EXPECT_EQ(read["title"], "Deploy @bob & #ops");
  EXPECT_EQ(read["message_count"], 5);
  EXPECT_GT(read["fetched_at_ms"].get<std::uint64_t>(), 0u);
  // 1700000000 is 22:13:20 UTC, printed without seconds, and each message is a minute later. The
  // names come from different places: CI from bot_profile although the message also has a user,
  // and Cy from user_profile with its spaces trimmed. The file's title is empty, so its name is
  // shown.
  EXPECT_EQ(read["text"],
            "Slack thread in #general (acme.slack.com), 5 messages\n" + link +
                "\n\nAda Lovelace, 2023-11-14 22:13 UTC:\nDeploy @bob & #ops\nsecond line\n"
                "\nbob, 2023-11-14 22:14 UTC:\non it run 7 (https://ci.example/run)\n"
                "\nCI, 2023-11-14 22:15 UTC:\npassed\n"
                "\nCy, 2023-11-14 22:16 UTC:\nlog attached @dee\n[file: build.log]\n"
                "\nAda Lovelace, 2023-11-14 22:17 UTC:\nthanks");
  const auto pages = slack_->calls("conversations.replies");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].body, "channel=C1&ts=1700000000.000100&limit=200");
  // The cursor from the first page is handed back unchanged to get the second.
  EXPECT_EQ(pages[1].field("cursor"), "next:3");
  // U1 and U2 were looked up once each (U1 already at connect), the bot's user and Cy never;
  // the read asks for its users at once, in no set order.
  std::vector<std::string> looked;
  for (const auto& c : slack_->calls("users.info")) looked.push_back(*c.field("user"));
  std::sort(looked.begin(), looked.end());
  // U4 is absent as well: its mention brings the label "dee", so no lookup is needed.
  EXPECT_EQ(looked, (std::vector<std::string>{"U1", "U1", "U2"}));

  // A link of another workspace, and one that is no link.
  EXPECT_EQ(fails("slack_thread", {{"url", "https://other.slack.com/archives/C1/p1700000000000100"}})["message"],
            "That link is for other.slack.com, but Slack is connected to acme.slack.com.");
  EXPECT_EQ(fails("slack_thread", {{"url", "https://acme.slack.com/x"}})["message"],
            "That isn't a Slack message link. Use Copy link on a message in Slack.");
  // With no thread_ts in the link, the p number is the message asked for: its last six digits are
  // the fraction, giving 1700000000.000999, which no thread here has.
  const Json missing = fails("slack_thread", {{"url", "https://acme.slack.com/archives/C1/p1700000000000999"}});
  EXPECT_EQ(missing["code"], "not_found");
  EXPECT_EQ(missing["message"],
            "Slack can't find that message. Ada Lovelace may not be in that channel, or the message was deleted.");

  // Notify: the DM is opened once, then reused; a failed post forgets it.
  EXPECT_EQ(ok("slack_notify", {{"text", "build is green & done"}}), Json());
  // An empty text is not refused; it is posted like any other, hence two posts below.
  EXPECT_EQ(ok("slack_notify", {{"text", ""}}), Json());
  EXPECT_EQ(slack_->calls("conversations.open").size(), 1u);
  EXPECT_EQ(slack_->calls("conversations.open")[0].body, "users=U1");
  const auto posted = slack_->posted();
  ASSERT_EQ(posted.size(), 2u);
  // The user token tells whom to write to (U1), while the bot token does the posting.
  EXPECT_EQ(posted[0], (Json{{"channel", "D100"}, {"text", "build is green & done"}, {"mrkdwn", "true"},
                             {"token", bot_token}}));
  // The raw form body: spaces are sent as %20 and & as %26, so the text can't be split into
  // another field.
  EXPECT_EQ(slack_->calls("chat.postMessage")[0].body, "channel=D100&text=build%20is%20green%20%26%20done&mrkdwn=true");
  // Slack's error arrives with HTTP status 200, so the failure has to be read from the body; the
  // "7" becomes the wait named in the message.
  slack_->enqueue_fault("chat.postMessage", SlackStandIn::error("ratelimited", 200, "7"));
  EXPECT_EQ(fails("slack_notify", {{"text", "x"}})["message"],
            "Slack is limiting requests from this token. Try again in 7 seconds.");
  EXPECT_EQ(ok("slack_notify", {{"text", "again"}}), Json());
  // The second open shows that the failed post dropped the remembered DM channel, so "again" had
  // to open it anew.
  EXPECT_EQ(slack_->calls("conversations.open").size(), 2u);

  // Share: slack.set to this machine's gateway.
  testkit::put_standins_first_on_path();
  palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
  testkit::TempDir gw{"palv-integ-gw"};
  // The scripted answer to slack.set; slack_share is expected to pass its result through as it is.
  testkit::write_scenario(gw.path().string(), {{"methods", {{"slack.set", {{"result", {{"stored", true}}}}}}}});
  const fw::AppHandle app = host_->handle();
  auto& manager = app.state<gateway::GatewayManager>();
  manager.set_wsl_gateway({testkit::standin_gw_path(), gw.path().string()});
  auto& events = app.state<gateway::GwEvents>();
  // The connect runs as a coroutine on the app's executor while the test thread waits on the
  // future. It works on references to the manager and events held by the app, so the host must
  // stay alive until it ends.
  auto connect = asio::co_spawn(app.executor(), gateway::gateway_connect(manager, "local", gateway::LocalTarget{}, events.sink()),
                                asio::use_future);
  // The wait is bounded because get() alone would block without limit. Once the future is ready,
  // get() rethrows an exception from the coroutine and fails the test.
  ASSERT_EQ(connect.wait_for(20s), std::future_status::ready);
  connect.get();
  EXPECT_EQ(ok("slack_share", {{"hostId", "local"}}), (Json{{"stored", true}}));
  const auto set = testkit::received_requests(gw.path().string(), "slack.set");
  ASSERT_EQ(set.size(), 1u);
  // The gateway receives the bot token together with the user id learned from the user token; the
  // user token itself is not sent. With no machine given, the field is still present, as null.
  EXPECT_EQ(set[0]["params"], (Json{{"bot_token", bot_token}, {"machine", nullptr}, {"team", "Acme"}, {"user_id", "U1"}}));
  EXPECT_EQ(fails("slack_share", {{"hostId", "nowhere"}, {"machine", "m"}})["type"], "not_connected");

  // Disconnect one kind, then both; the map form of the kind is accepted.
  EXPECT_EQ(ok("slack_disconnect", {{"kind", {{"bot", nullptr}}}})["bot"], Json());
  EXPECT_EQ(fails("slack_share", {{"hostId", "local"}}),
            (Json{{"type", "transport"}, {"message", "Slack DMs need both Slack tokens on this device."}}));
  // Still the one request from before: without the bot token the share fails before it reaches the
  // gateway.
  EXPECT_EQ(testkit::received_requests(gw.path().string(), "slack.set").size(), 1u);
  // Kinds are case-sensitive: "User" is an error and does not fall back to removing both tokens.
  EXPECT_FALSE(call("slack_disconnect", {{"kind", "User"}}).ok);
  // Without a kind, whatever is still saved goes, and the file with it.
  EXPECT_EQ(ok("slack_disconnect", Json::object()), (Json{{"user", nullptr}, {"bot", nullptr}}));
  EXPECT_FALSE(fs::exists(data_ / "slack.json"));
  EXPECT_EQ(fails("slack_thread", {{"url", link}})["code"], "not_connected");
}

// Empty pages that still carry a cursor do not end the reading; a cursor without end does, at
// the bound on pages (1,000).
TEST_F(IntegrationsE2E, ThreadPagingGoesOnPastEmptyPagesUpToItsBound) {
  add_workspace();
  ASSERT_TRUE(call("slack_connect", {{"token", user_token}}).ok);
  slack_->add_thread("C1", "1700000000.000100",
                     {{{"ts", "1700000000.000100"}, {"user", "U1"}, {"text", "root"}},
                      {{"ts", "1700000001.000100"}, {"user", "U1"}, {"text", "reply"}}});
  // A direct message has no channel name, so its title is built from the other person: U2 gives
  // "DM with bob".
  slack_->add_channel("C1", {{"id", "C1"}, {"is_im", true}, {"user", "U2"}});
  slack_->set_endless_cursor(true);
  const Json read = ok("slack_thread", {{"url", "https://acme.slack.com/archives/C1/p1700000000000100"}});
  EXPECT_EQ(read["message_count"], 2);
  EXPECT_EQ(read["channel"], "DM with bob");
  // Reaching the bound is not an error: the read above succeeded with the two messages it had
  // gathered.
  EXPECT_EQ(slack_->calls("conversations.replies").size(), 1000u);
}

// A sanitizer's allocator holds freed memory back and maps its shadow beside it: a process's
// peak then says nothing of what the client's own code held.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool peak_memory_is_the_clients = false;
#else
constexpr bool peak_memory_is_the_clients = true;
#endif

// A read keeps each page's messages, not the page: 200 pages that each carry 256 KiB besides
// their messages (50 MiB in all) leave the read's peak near the size of a few pages.
TEST_F(IntegrationsE2E, ThreadPagesAreDroppedOnceTheirMessagesAreRead) {
  add_workspace();
  ASSERT_TRUE(call("slack_connect", {{"token", user_token}}).ok);
  std::vector<Json> thread;
  // The bound is inclusive: 201 messages are the root and 200 replies, which at one reply a page
  // makes 200 pages.
  for (int i = 0; i <= 200; ++i) {
    thread.push_back({{"ts", std::to_string(1700000000 + i) + ".000100"}, {"user", "U1"}, {"text", "m"}});
  }
  slack_->add_thread("C1", "1700000000.000100", thread, 2);  // the root and one reply a page
  slack_->add_channel("C1", {{"id", "C1"}, {"name", "general"}});
  slack_->set_page_filler(256 * 1024);
  // The baseline is taken and the peak reset after the thread is built and just before the read,
  // so the difference below leaves out the test's own setup.
  const double resident = testkit::process_memory_mib("VmRSS:");
  testkit::reset_peak_memory();
  const Json read = ok("slack_thread", {{"url", "https://acme.slack.com/archives/C1/p1700000000000100"}});
  EXPECT_EQ(read["message_count"], 201);
  EXPECT_EQ(slack_->calls("conversations.replies").size(), 200u);
  // Under a sanitizer only this check is left out; the counts above still hold there.
  if (peak_memory_is_the_clients) {
    // Keeping every page would add about 50 MiB, roughly twice this limit, while a few pages of
    // 256 KiB stay far below it.
    EXPECT_LT(testkit::process_memory_mib("VmHWM:") - resident, 24.0) << "MiB held at the peak of the read";
  }
}

// Trimming only touches the ends of a token, so a break in the middle survives it, and inside a
// header value it would start a new header line. Both connects must fail before a request goes
// out, which the empty call lists show.
TEST_F(IntegrationsE2E, TokensWithLineBreaksNeverReachAHeader) {
  const Json slack = fails("slack_connect", {{"token", "xoxp-a\r\nX-Injected: 1"}});
  EXPECT_EQ(slack["code"], "network");
  EXPECT_TRUE(slack_->calls().empty());
  const Json linear = fails("linear_connect", {{"key", "lin_api_a\nX-Injected: 1"}});
  EXPECT_EQ(linear["code"], "network");
  EXPECT_TRUE(linear_->requests().empty());
}

// Builds one issue node in the nested shape of Linear's replies. The state's type also makes its
// label, so "started" reads "started state". Without an assignee the field is null. The comment
// list starts empty, and a caller may replace it.
Json issue(std::string id, std::string updated, std::string state, std::optional<std::string> assignee = {}) {
  Json node = {{"identifier", id}, {"title", "Issue " + id}, {"url", "https://linear.app/acme/issue/" + id},
               {"updatedAt", updated}, {"state", {{"type", state}, {"name", state + " state"}}},
               {"labels", {{"nodes", Json::array({{{"name", "bug"}}})}}},
               {"assignee", assignee ? Json{{"id", *assignee}} : Json()}, {"description", "About " + id},
               {"branchName", "ada/" + id}, {"comments", {{"nodes", Json::array()}}}};
  return node;
}

// Keeps the order of the rows, so one comparison checks both which issues came back and how they
// were sorted.
std::vector<std::string> keys_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["key"]);
  return out;
}

// Another story with carried-over state: refusals without a key, connecting, lists, searches, a
// single issue, disconnecting. The viewer is V1, so "mine" means issues assigned to V1.
TEST_F(IntegrationsE2E, LinearConnectListSearchIssueDisconnect) {
  EXPECT_EQ(ok("linear_status"), (Json{{"connected", false}, {"user_name", nullptr}, {"org_name", nullptr}}));
  EXPECT_EQ(fails("linear_issues", {{"mine", false}})["code"], "not_connected");
  // Neither the status nor the refused list went out to Linear: with no key saved, both are
  // answered locally.
  EXPECT_TRUE(linear_->requests().empty());
  EXPECT_EQ(fails("linear_connect", {{"key", " \n"}})["message"], "Paste a Linear API key first.");
  EXPECT_EQ(fails("linear_connect", {{"key", "lin_wrong"}}),
            (Json{{"code", "unauthorized"}, {"message", "Linear rejected this key. Check it and paste it again."}}));

  linear_->add_key("lin_api_1", {"V1", "Ada", "Acme"});
  auto connected = call("linear_connect", {{"key", "  lin_api_1\n"}});
  ASSERT_TRUE(connected.ok) << connected.text;
  EXPECT_EQ(connected.text, R"({"connected":true,"user_name":"Ada","org_name":"Acme"})");
  const auto check = linear_->requests().back();
  // The key is sent trimmed and bare, without the "Bearer " that Slack tokens get.
  EXPECT_EQ(check.authorization, "lin_api_1");
  EXPECT_EQ(check.content_type, "application/json");
  EXPECT_EQ(check.body, R"({"query":"query { viewer { id name } organization { name } }","variables":{}})");
  EXPECT_EQ(ok("linear_status")["user_name"], "Ada");

  linear_->add_issue(issue("ENG-1", "2024-01-01T00:00:00Z", "started", "V1"));
  linear_->add_issue(issue("ENG-2", "2024-03-01T00:00:00Z", "unstarted", "V2"));
  linear_->add_issue(issue("ENG-3", "2024-02-01T00:00:00Z", "completed", "V1"));
  linear_->add_issue(issue("OPS-7", "2020-01-01T00:00:00Z", "canceled", "V1"));
  Json detail = issue("OPS-8", "2024-04-01T00:00:00.5Z", "duplicate", "V2");
  // The comments are stored newest first, so the sorted result further down can't come from the
  // stored order. The second has no user, and its author must come from externalUser.
  detail["comments"] = {{"nodes", Json::array({
      {{"body", "later"}, {"createdAt", "2024-04-02T10:00:00Z"}, {"user", {{"name", "Ada"}}}},
      {{"body", "first"}, {"createdAt", "2024-04-02T09:00:00Z"}, {"user", nullptr}, {"externalUser", {{"name", "Eve"}}}},
  })}};
  linear_->add_issue(detail);

  const Json open = ok("linear_issues", {{"mine", false}});
  // A duplicate passes the state filter and counts as closed here: it sorts last.
  EXPECT_EQ(keys_of(open), (std::vector<std::string>{"ENG-2", "ENG-1", "OPS-8"}));
  // The closed issues ENG-3 and OPS-7 are left out, and among the open ones the latest update
  // comes first: March (ENG-2) before January (ENG-1). The March date becomes 1709251200000 in
  // milliseconds.
  EXPECT_EQ(open[0], (Json{{"provider", "linear"}, {"key", "ENG-2"}, {"number", nullptr}, {"title", "Issue ENG-2"},
                           {"url", "https://linear.app/acme/issue/ENG-2"}, {"state", "unstarted"},
                           {"state_label", "unstarted state"}, {"labels", {"bug"}}, {"updated_at_ms", 1709251200000},
                           {"assigned_to_me", false}}));
  // With no limit given, 30 issues are asked for.
  EXPECT_EQ(linear_->requests().back().variables, (Json{{"n", 30}}));
  // A limit of 0 is raised to 1. Of the open issues only ENG-1 belongs to V1.
  EXPECT_EQ(keys_of(ok("linear_issues", {{"mine", true}, {"limit", 0}})), (std::vector<std::string>{"ENG-1"}));
  EXPECT_EQ(linear_->requests().back().variables, (Json{{"n", 1}}));
  EXPECT_EQ(linear_->requests().back().query, testkit::linear_queries::mine);
  // A limit of 1000 is lowered to 250. A query of blanks counts as none: the request carries n and
  // no search term.
  ok("linear_issues", {{"mine", false}, {"limit", 1000}, {"query", "   "}});
  EXPECT_EQ(linear_->requests().back().variables, (Json{{"n", 250}}));
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. It is refused, where
  // cutting it to 32 bits would have made it 0.
  EXPECT_FALSE(call("linear_issues", {{"mine", false}, {"limit", 4294967296ull}}).ok);

  // A key search: the exact issue comes first, closed and old as it is; the rest sorted.
  const auto before = linear_->requests().size();
  // The input is trimmed, loses its # and is upper-cased to OPS-7. A query shaped like a key costs
  // two requests, the lookup of that issue and the search, and the issue is listed once.
  const Json pinned = ok("linear_issues", {{"mine", false}, {"query", " #ops-7 "}});
  EXPECT_EQ(keys_of(pinned), (std::vector<std::string>{"OPS-7"}));
  ASSERT_EQ(linear_->requests().size(), before + 2);
  const Json eng = ok("linear_issues", {{"mine", false}, {"query", "eng"}});
  // A search includes closed issues but still puts them last: ENG-3 was updated in February, after
  // ENG-1, and yet follows it.
  EXPECT_EQ(keys_of(eng), (std::vector<std::string>{"ENG-2", "ENG-1", "ENG-3"}));
  const Json exact = ok("linear_issues", {{"mine", false}, {"query", "eng-3"}});
  EXPECT_EQ(keys_of(exact), (std::vector<std::string>{"ENG-3"}));
  // The "mine" filter also applies to an exact key: ENG-2 exists but is assigned to V2, so the
  // list is empty.
  EXPECT_EQ(keys_of(ok("linear_issues", {{"mine", true}, {"query", "ENG-2"}})), std::vector<std::string>{});
  // A key that doesn't exist gives an empty list here, whereas linear_issue reports not_found for
  // one.
  EXPECT_EQ(ok("linear_issues", {{"mine", false}, {"query", "ENG-99"}}), Json::array());
  // A failed key lookup other than not-found fails the search.
  linear_->enqueue_fault(testkit::LinearStandIn::errors(
      Json::array({{{"message", "slow down"}, {"extensions", {{"code", "RATELIMITED"}}}}})));
  // A second copy of the fault, because a key search makes two requests: each meets the rate
  // limit, whichever is served first.
  linear_->enqueue_fault(testkit::LinearStandIn::errors(
      Json::array({{{"message", "slow down"}, {"extensions", {{"code", "RATELIMITED"}}}}})));
  EXPECT_EQ(fails("linear_issues", {{"mine", false}, {"query", "ENG-1"}})["message"],
            "Linear is limiting requests from this key. Try again in a minute.");

  // One issue with its comments, oldest first.
  const Json one = ok("linear_issue", {{"key", " #ops-8 "}});
  EXPECT_EQ(linear_->requests().back().variables, (Json{{"id", "OPS-8"}}));
  EXPECT_EQ(linear_->requests().back().query, testkit::linear_queries::detail);
  // The "duplicate" type is reported to the page as "canceled", in line with its place among the
  // closed issues above.
  EXPECT_EQ(one["state"], "canceled");
  // The half second in "00:00:00.5Z" is kept as 500 ms.
  EXPECT_EQ(one["updated_at_ms"], 1711929600500);
  EXPECT_EQ(one["body"], "About OPS-8");
  EXPECT_EQ(one["branch_name"], "ada/OPS-8");
  EXPECT_EQ(one["comments"], (Json::array({{{"author", "Eve"}, {"body", "first"}, {"created_at_ms", 1712048400000}},
                                           {{"author", "Ada"}, {"body", "later"}, {"created_at_ms", 1712052000000}}})));
  // The message names the key in its normalized form, ENG-42, and not as it was typed.
  EXPECT_EQ(fails("linear_issue", {{"key", "eng-42"}}),
            (Json{{"code", "not_found"}, {"message", "ENG-42 isn't in your Linear workspace."}}));

  EXPECT_EQ(ok("linear_disconnect"), (Json{{"connected", false}, {"user_name", nullptr}, {"org_name", nullptr}}));
  // Disconnecting again is not an error, so the page needn't check the status first.
  EXPECT_EQ(ok("linear_disconnect")["connected"], false);
  EXPECT_FALSE(fs::exists(data_ / "linear.json"));
  EXPECT_EQ(fails("linear_issue", {{"key", "ENG-1"}}),
            (Json{{"code", "not_connected"}, {"message", "Linear isn't connected on this device."}}));
}

// The constructor is the right place for the change: gtest constructs the fixture before it calls
// SetUp, which copies timeout_ into the services.
class ShortTimeout : public IntegrationsE2E {
 protected:
  ShortTimeout() { timeout_ = 500ms; }
};

TEST_F(ShortTimeout, SlowRepliesEndAsTimeOuts) {
  add_workspace();
  // The 20 s delay lies between the 500 ms timeout and the 30 s wait in call(). If the timeout
  // were ignored, the late "{}" would still arrive and the expected message would not match.
  slack_->enqueue_fault("auth.test", testkit::ScriptedReply{.status = 200, .body = "{}", .delay = 20s});
  EXPECT_EQ(fails("slack_connect", {{"token", user_token}}),
            (Json{{"code", "network"}, {"message", "Couldn't reach Slack: the request timed out."}}));
  // The key needs no registration, since the request is meant to time out before any answer about
  // it arrives.
  linear_->enqueue_fault(testkit::ScriptedReply{.status = 200, .body = "{}", .delay = 20s});
  EXPECT_EQ(fails("linear_connect", {{"key", "k"}}),
            (Json{{"code", "network"}, {"message", "Couldn't reach Linear: the request timed out."}}));
}

}  // namespace
}  // namespace palv::shell
