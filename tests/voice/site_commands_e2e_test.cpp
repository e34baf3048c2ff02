// Voice and the push calls to the site, through the shell with the account linked in, as the
// program assembles it, against the site stand-in: signed out, signed in with a stored session,
// the site's replies and refusals, and a site that cannot be reached.
#include <gtest/gtest.h>

#include "account/account_manager.hpp"
#include "shell/account_link.hpp"
#include "shell/backend.hpp"
#include "shell/setup.hpp"
#include "shell/site_link.hpp"
#include "shell_fixture.hpp"
#include "site/site_stand_in.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::voice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace replies = testkit::site_replies;

constexpr std::string_view usage_path = "/api/voice/usage";
constexpr std::string_view transcribe_path = "/api/voice/transcribe";
constexpr std::string_view grant_path = "/api/push/grant";
constexpr std::string_view devices_path = "/api/push/devices";

// The session reply spells its member emailVerified, while the stored account file written in
// start() uses email_verified.
const json wire_user = {{"id", "u1"}, {"name", "Ann"}, {"email", "ann@example.com"},
                        {"emailVerified", true}, {"image", nullptr}};

// Push commands fail with this object, voice commands with a bare string, so the tables below hold
// their expected errors as json.
json push_error(std::string message) { return {{"message", std::move(message)}, {"unsupported", false}}; }

class SiteCommands : public ::testing::Test {
 protected:
  void start(bool signed_in) {
    site = testkit::SiteStandIn::start().value();
    origin_env.emplace(shell::site_origin_variable, site->origin());
    shell::detail::reset_backend_for_tests();
    shell::StartupLinks links = shell::account_startup_links();
    shell::link_site_commands(links);
    shell::set_startup_links(std::move(links));
    // A standing responder, not a queued reply, so session checks get an answer without using up
    // the replies a test queues.
    site->set_responder("GET", testkit::site_paths::get_session,
                        [](const testkit::RecordedRequest&) { return replies::session(wire_user); });
    if (signed_in) {
      ASSERT_TRUE(testkit::write_file(
          data / "account.json",
          R"({"token":"tok-1","user":{"id":"u1","name":"Ann","email":"ann@example.com","email_verified":true},)"
          R"("checked_at_ms":5,"site_origin":")" + site->origin() + R"("})"));
    }
    host = shell::testing::start_shell();
    ASSERT_TRUE(host);
    // Confirms that the stored session was taken up, or that there is none, before a test relies
    // on it.
    EXPECT_EQ(host->call("account_status")->value["state"], signed_in ? "signed_in" : "signed_out");
  }
  // Takes the shell down before its effects and backend are reset. The site is tested for null
  // because start() may not have got as far as setting it.
  void TearDown() override {
    if (site) site->stop();
    host.reset();
    shell::set_backend_effects({});
    shell::detail::reset_backend_for_tests();
  }
  // A command that gives no reply within 30 seconds fails the test, and a default Reply is
  // returned so that the caller never reads an empty optional.
  fw::HeadlessHost::Reply call(const std::string& command, json args = json::object()) {
    auto reply = host->call(command, std::move(args), 30s);
    EXPECT_TRUE(reply) << command << " did not answer";
    return reply.value_or(fw::HeadlessHost::Reply{});
  }
  // Sends the recording as raw bytes, not as JSON arguments. The bytes are copied by iterator, so
  // zero bytes inside the string are kept.
  fw::HeadlessHost::Reply upload(std::string bytes) {
    auto reply = host->wait_reply(host->invoke_bytes("voice_transcribe", fw::Bytes(bytes.begin(), bytes.end())), 30s);
    EXPECT_TRUE(reply);
    return reply.value_or(fw::HeadlessHost::Reply{});
  }
  std::string host_name() const { return site->origin().substr(7); }
  // Counts by path alone, so a POST and a DELETE to the same path both count.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : site->requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // Members are destroyed in reverse order, so the directory must come first: data_env reads its
  // path when constructed, and everything declared later is gone before it.
  testkit::TempDir data;
  testkit::ScopedEnv data_env{"GW_CLIENT_DATA_DIR", data.path().string()};
  std::optional<testkit::ScopedEnv> origin_env;
  std::unique_ptr<testkit::SiteStandIn> site;
  std::unique_ptr<fw::HeadlessHost> host;
};

const json device_args = {{"deviceId", "d1"}, {"platform", "apns"}, {"deviceToken", "t1"},
                          {"sandbox", true}, {"devicePubkey", "pk"}, {"label", ""}};

TEST_F(SiteCommands, SignedOutNothingIsSentButTheGrant) {
  start(false);
  struct Case {
    std::string command;
    json args;
    json error;
  };
  // Called with plain JSON, voice_transcribe has no bytes, and that is reported ahead of the
  // missing session. The upload after the loop does carry bytes and so gets the sign-in error.
  const Case cases[] = {
      {"voice_usage", json::object(), "Sign in to use voice input"},
      {"voice_transcribe", json::object(), "The recording did not arrive"},
      {"push_account_register", device_args, push_error("Sign in to get notifications on this phone")},
      {"push_account_unregister", {{"deviceId", "d1"}}, push_error("Sign in to get notifications on this phone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
  }
  auto uploaded = upload("RIFF");
  EXPECT_FALSE(uploaded.ok);
  EXPECT_EQ(uploaded.value, "Sign in to use voice input");
  EXPECT_EQ(requests_to(usage_path) + requests_to(transcribe_path) + requests_to(devices_path), 0u);

  site->enqueue("POST", grant_path, replies::json(200, {{"grant", "g"}, {"expires_at", 900}}));
  auto grant = call("push_grant", {{"platform", "apns"}, {"deviceToken", "t1"}, {"sandbox", false}});
  EXPECT_TRUE(grant.ok) << grant.text;
  // Compares the text, since json equality ignores member order: nlohmann's default object sorts
  // its keys and would print expires_at before grant.
  EXPECT_EQ(grant.text, R"({"grant":"g","expires_at":900})");
  const auto sent = site->requests("POST", grant_path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("Authorization")) << "no session, no token";
  EXPECT_EQ(sent[0].body, R"({"device_token":"t1","platform":"apns","sandbox":false})");
}

TEST_F(SiteCommands, VoiceAgainstTheSite) {
  start(true);
  site->enqueue("GET", usage_path, replies::json(200, {{"used_seconds", 42}}));
  auto usage = call("voice_usage");
  EXPECT_TRUE(usage.ok) << usage.text;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(usage.value, (json{{"used_seconds", 42}}));
  auto sent = site->requests("GET", usage_path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");

  // The length is given because the text holds zero bytes: 4 + 4 + 4 + 4 + 1 = 17. Without it the
  // string would end after RIFF. The last byte, 0xff, is not valid UTF-8, so handling the
  // recording as text would show up in the comparison of the body.
  const std::string wav("RIFF\0\0\0\0WAVEfmt \xff", 17);
  site->enqueue("POST", transcribe_path, replies::json(200, {{"text", "hello"}}));
  auto text = upload(wav);
  EXPECT_TRUE(text.ok) << text.text;
  EXPECT_EQ(text.value, (json{{"text", "hello"}}));
  // An empty recording is still sent, unlike a call that carries no bytes at all, which is refused
  // before any request is made.
  site->enqueue("POST", transcribe_path, {.status = 200, .body = "null"});
  auto empty = upload("");
  EXPECT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.value, nullptr) << "a JSON null is a successful null";
  sent = site->requests("POST", transcribe_path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, wav) << "the recording as it came";
  EXPECT_EQ(sent[0].header("Content-Type"), "audio/wav");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[1].body, "");
  EXPECT_EQ(sent[1].header("Content-Type"), "audio/wav");

  const std::string reach = "Couldn't reach " + host_name() + ": ";
  struct Case {
    const char* name;
    testkit::ScriptedReply reply;
    std::string error;  // a prefix for the decoding failures
    bool prefix = false;
  };
  // The rows fix which text wins. A 401 has its own message even when the body has an error
  // member; otherwise error goes before message. A blank error does not fall back to message but
  // to the status line, so " " with "m" gives "answered 400 Bad Request". A 2xx body that is not
  // JSON is a failure too.
  const Case cases[] = {
      {"empty 2xx body", {.status = 200, .body = ""}, reach + "error decoding response body", true},
      {"html 2xx body", {.status = 200, .body = "<html></html>"}, reach + "error decoding response body", true},
      {"401", replies::json(401, {{"error", "ignored"}}),
       host_name() + " did not accept this device's session; sign in again"},
      {"error text", replies::json(403, {{"error", "Voice quota used up"}, {"message", "m"}}), "Voice quota used up"},
      {"message text", replies::json(400, {{"message", "bad audio"}}), "bad audio"},
      {"blank error", replies::json(400, {{"error", " "}, {"message", "m"}}), host_name() + " answered 400 Bad Request"},
      {"empty body", {.status = 429, .body = ""}, host_name() + " answered 429 Too Many Requests"},
      {"unknown status", {.status = 599, .body = "x"}, host_name() + " answered 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site->enqueue("GET", usage_path, c.reply);
    auto reply = call("voice_usage");
    EXPECT_FALSE(reply.ok);
    // Must stop the test here, because get<std::string>() below throws on any other type.
    ASSERT_TRUE(reply.value.is_string()) << reply.text;
    if (c.prefix) {
      EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.error)) << reply.text;
    } else {
      EXPECT_EQ(reply.value, c.error);
    }
  }
  EXPECT_EQ(call("account_status").value["state"], "signed_in") << "a 401 signs nobody out";

  // Done last, since no later call can get a reply. The object stays alive, so its origin can
  // still be read for the expected text.
  site->stop();
  auto unreachable = call("voice_usage");
  EXPECT_EQ(unreachable.value, reach + "connection failed");
  unreachable = upload("RIFF");
  EXPECT_EQ(unreachable.value, reach + "connection failed");
}

TEST_F(SiteCommands, PushAgainstTheSite) {
  start(true);
  // A 2xx with no body is a success with a null value here, whereas voice_usage treats an empty
  // 2xx body as a decoding failure.
  site->enqueue("POST", devices_path, replies::status(204));
  auto registered = call("push_account_register", device_args);
  EXPECT_TRUE(registered.ok) << registered.text;
  EXPECT_EQ(registered.value, nullptr);
  site->enqueue("DELETE", devices_path, replies::status(200));
  auto removed = call("push_account_unregister", {{"deviceId", "d1"}});
  EXPECT_TRUE(removed.ok) << removed.text;
  // Filters the whole request list by path rather than asking per method, which keeps the POST and
  // the DELETE in the order they arrived and leaves out the session requests.
  auto sent = site->requests();
  std::vector<testkit::RecordedRequest> device_calls;
  for (auto& r : sent) {
    if (r.path == devices_path) device_calls.push_back(r);
  }
  ASSERT_EQ(device_calls.size(), 2u);
  // The camelCase arguments go out in snake_case with sorted keys, and the empty label is sent,
  // not left out.
  EXPECT_EQ(device_calls[0].body, R"({"device_id":"d1","device_pubkey":"pk","device_token":"t1",)"
                                  R"("label":"","platform":"apns","sandbox":true})");
  EXPECT_EQ(device_calls[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(device_calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(device_calls[1].method, "DELETE");
  EXPECT_EQ(device_calls[1].body, R"({"device_id":"d1"})");

  site->enqueue("POST", devices_path, replies::status(401));
  auto refused = call("push_account_register", device_args);
  EXPECT_EQ(refused.value, push_error(host_name() + " did not accept this device's session; sign in again"));
  EXPECT_EQ(call("account_status").value["state"], "signed_in");

  const json grant_args = {{"platform", "apns"}, {"deviceToken", "t1"}, {"sandbox", true}};
  const std::string h = host_name();
  struct Case {
    const char* name;
    testkit::ScriptedReply reply;
    bool ok;
    json value;
  };
  // A grant needs both a 2xx status and a usable body. On a 200 the extra members, even error, are
  // dropped; on a 403 a complete grant is still refused. A missing expires_at gives the bare
  // status text, while one of the wrong kind, such as -5 or 1.5, adds the decoding error. An empty
  // error text is passed on as it is. The last body is 16 * 1048576 + 1 = 16777217 bytes, one past
  // the cap.
  const Case cases[] = {
      {"grant", replies::json(200, {{"error", "x"}, {"expires_at", 900}, {"grant", "g"}, {"more", 1}}), true,
       json::parse(R"({"grant":"g","expires_at":900})")},
      {"no expiry", replies::json(200, {{"grant", "g"}}), false, push_error(h + " answered 200 OK")},
      {"refused with a text", replies::json(403, {{"error", "nope"}}), false, push_error("nope")},
      {"refused with a grant", replies::json(403, {{"grant", "g"}, {"expires_at", 1}}), false,
       push_error(h + " answered 403 Forbidden")},
      {"html", {.status = 502, .body = "<html>"}, false,
       push_error(h + " answered 502 Bad Gateway with no grant: error decoding response body")},
      {"negative expiry", replies::json(200, {{"grant", "g"}, {"expires_at", -5}}), false,
       push_error(h + " answered 200 OK with no grant: error decoding response body")},
      {"fractional expiry", replies::json(200, {{"grant", "g"}, {"expires_at", 1.5}}), false,
       push_error(h + " answered 200 OK with no grant: error decoding response body")},
      {"empty error", replies::json(400, {{"error", ""}}), false, push_error("")},
      // Past the client's 16 MiB cap: the reply came, its body could not be read.
      {"unreadable body", {.status = 200, .body = std::string((16u << 20) + 1, ' ')}, false,
       push_error(h + " answered 200 OK with no grant: request or response body error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is queued for each call, so every row meets its own answer.
    site->enqueue("POST", grant_path, c.reply);
    auto reply = call("push_grant", grant_args);
    EXPECT_EQ(reply.ok, c.ok) << reply.text;
    EXPECT_EQ(reply.value, c.value);
    if (c.ok) {
      EXPECT_EQ(reply.text, R"({"grant":"g","expires_at":900})") << "members in order";
    }
  }
  const auto grants = site->requests("POST", grant_path);
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants[0].header("Authorization"), "Bearer tok-1") << "the session of the configured site";

  site->stop();
  // push_grant words an unreachable site differently from the other commands: its text names the
  // full request URL, while push_account_unregister shares the voice wording inside the push error
  // object.
  EXPECT_EQ(call("push_grant", grant_args).value,
            push_error(h + " could not be reached: error sending request for url (" + site->origin() +
                       "/api/push/grant)"));
  EXPECT_EQ(call("push_account_unregister", {{"deviceId", "d1"}}).value,
            push_error("Couldn't reach " + h + ": connection failed"));
}

}  // namespace
}  // namespace palv::voice
