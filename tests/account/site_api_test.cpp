/*
 * Runs the session and sign-out calls against a local site that plays back queued replies, and
 * pins the messages, decoded users, tokens and log lines that come out. A SiteApiTest case queues
 * replies for a method and path, calls the client with the site's origin, then checks the result
 * and the requests the site recorded. Replies to one path are used up in the order they were
 * queued, so the calls must follow that order. Coroutines go through run(), which blocks the test
 * thread, while the text and decoding tests need neither runtime nor site.
 */
#include "account/site_api.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "site/site_stand_in.hpp"

namespace palv::account {
namespace {

using testkit::SiteStandIn;
namespace replies = testkit::site_replies;

// Spawns the task on the runtime's executor and blocks the caller on the future, so a test body
// can read as straight code. An exception that leaves the coroutine is rethrown by get(). Call it
// from the test thread: a worker calling it would be parked for as long as the task takes.
template <typename T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// Members are built in declaration order, so the runtime exists before the client that is created
// from it.
class SiteApiTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<SiteStandIn> site = SiteStandIn::start().value();
  // The 500 ms limit is what ends the request to /hang, so that case costs about half a second.
  HttpClient client = HttpClient::create(runtime, {.user_agent = app_user_agent(),
                                                   .timeout = std::chrono::milliseconds(500)})
                          .value();
  // Runs before the members are destroyed: the site stops first, while the runtime is still there,
  // and the runtime follows.
  void TearDown() override {
    site->stop();
    runtime.stop();
  }
};

// site_host drops the scheme and the path but keeps a port, and it accepts text with no scheme or
// no characters. The user agent is compared whole, platform included, so this expectation needs a
// build that reports linux.
TEST(SiteText, HostAndUrls) {
  EXPECT_EQ(site_host("https://s.example:8443"), "s.example:8443");
  EXPECT_EQ(site_host("https://s.example/a/b"), "s.example");
  EXPECT_EQ(site_host("s.example/x"), "s.example");
  EXPECT_EQ(site_host(""), "");
  EXPECT_EQ(auth_url("http://127.0.0.1:3000", "get-session"), "http://127.0.0.1:3000/api/auth/get-session");
  EXPECT_EQ(answered_text("http://127.0.0.1:3000", 401), "127.0.0.1:3000 answered 401 Unauthorized");
  EXPECT_TRUE(bearer_header("t").sensitive);
  EXPECT_EQ(app_user_agent(), "Palvenor/0.1.1 (linux)");
}

// Drives three ways a request can fail and checks the wording for each: no answer within the
// timeout, no connection, and a connection dropped before a reply.
TEST_F(SiteApiTest, DescribeHttpErrorClasses) {
  site->enqueue("GET", "/hang", replies::hang());
  site->enqueue("GET", "/drop", replies::drop());
  struct Case {
    const char* name;
    std::string url;
    std::string origin;
    std::string expected_prefix;
  };
  // Kept in one variable so that the requested URL and the expected message name the same origin.
  const std::string unreachable = testkit::unreachable_origin();
  const std::vector<Case> cases = {
      {"timeout", site->http().url("/hang"), site->origin(), "Couldn't reach " + site_host(site->origin()) + ": timed out"},
      {"connection", unreachable + "/x", unreachable, "Couldn't reach " + site_host(unreachable) + ": connection failed"},
      {"other", site->http().url("/drop"), site->origin(), "Couldn't reach " + site_host(site->origin()) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = client.send_blocking(HttpRequest{.method = "GET", .url = c.url});
    ASSERT_FALSE(answer);
    // The origin is passed separately because the message names the host, not the full URL with
    // its path.
    const std::string text = describe_http_error(c.origin, answer.error());
    // Compares the start of the text, since the wording after the prefix is left open in the third
    // case. The whole text is printed on a mismatch.
    EXPECT_EQ(text.substr(0, c.expected_prefix.size()), c.expected_prefix) << text;
    // A dropped connection must not be reported as either named class, and something must still
    // follow the colon.
    if (std::string_view(c.name) == "other") {
      EXPECT_NE(text, c.expected_prefix + "timed out");
      EXPECT_NE(text, c.expected_prefix + "connection failed");
      EXPECT_GT(text.size(), c.expected_prefix.size());
    }
  }
}

// Separates three results: a reply holding a user, a reply holding no user (the body null), and no
// reply because the body was refused.
TEST(SessionReply, Decoding) {
  struct Case {
    const char* name;
    std::string body;
    enum { user, none, failure } outcome;
  };
  // A missing emailVerified is accepted but an explicit null is not, while a null image is fine. A
  // bare null means no session, yet a null under "user" is a failure. Unknown keys are ignored;
  // repeated keys and text after the object are refused.
  const std::vector<Case> cases = {
      {"null", " null \n", Case::none},
      {"only id and email", R"({"user":{"id":"u","email":"e"}})", Case::user},
      {"user null", R"({"user":null})", Case::failure},
      {"empty body", "", Case::failure},
      {"emailVerified null", R"({"user":{"id":"u","email":"e","emailVerified":null}})", Case::failure},
      {"email missing", R"({"user":{"id":"u"}})", Case::failure},
      {"extra keys", R"({"session":{},"user":{"id":"u","email":"e","role":"x","image":null}})", Case::user},
      {"duplicate key", R"({"user":{"id":"u","id":"v","email":"e"}})", Case::failure},
      {"trailing", R"({"user":{"id":"u","email":"e"}} 1)", Case::failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = parse_session_reply(c.body);
    switch (c.outcome) {
      case Case::user:
        // Both levels are asserted before the dereferences below, first that decoding succeeded
        // and then that a user is present.
        ASSERT_TRUE(reply && reply.value());
        // The bodies expected to give a user leave out name and emailVerified, so these lines
        // check the defaults: empty name, not verified, no image.
        EXPECT_EQ(reply.value()->name, "");
        EXPECT_FALSE(reply.value()->email_verified);
        EXPECT_FALSE(reply.value()->image);
        break;
      case Case::none:
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply.value());
        break;
      case Case::failure:
        EXPECT_FALSE(reply);
        break;
    }
  }
}

// Six replies are queued up front and six fetches consume them one by one; inserting a fetch or a
// reply shifts the meaning of those after it.
TEST_F(SiteApiTest, FetchSessionOutcomesAndReplacementToken) {
  const nlohmann::json user = {{"id", "u1"}, {"email", "a@x"}, {"name", "Ann"}, {"emailVerified", true}};
  site->enqueue("GET", "/api/auth/get-session", replies::session(user, "new-token"));
  site->enqueue("GET", "/api/auth/get-session", replies::session(user, "a b\tc"));
  site->enqueue("GET", "/api/auth/get-session", replies::session(user, "bad\x7f"));
  site->enqueue("GET", "/api/auth/get-session", replies::no_session());
  site->enqueue("GET", "/api/auth/get-session", replies::status(401));
  site->enqueue("GET", "/api/auth/get-session", replies::status(204));

  auto first = run(runtime, fetch_session(client, site->origin(), "tok"));
  ASSERT_TRUE(std::holds_alternative<FetchedSession>(first));
  EXPECT_EQ(std::get<FetchedSession>(first).new_token, "new-token");
  EXPECT_EQ(std::get<FetchedSession>(first).user.name, "Ann");
  auto second = run(runtime, fetch_session(client, site->origin(), "tok"));
  ASSERT_TRUE(std::holds_alternative<FetchedSession>(second));
  EXPECT_EQ(std::get<FetchedSession>(second).new_token, "a b\tc");  // blanks and tabs count
  auto third = run(runtime, fetch_session(client, site->origin(), "tok"));
  ASSERT_TRUE(std::holds_alternative<FetchedSession>(third));
  // An unusable replacement token does not fail the fetch: the session still arrives, just without
  // a new token.
  EXPECT_FALSE(std::get<FetchedSession>(third).new_token);  // DEL is not visible
  EXPECT_TRUE(std::holds_alternative<NoSession>(run(runtime, fetch_session(client, site->origin(), "tok"))));
  auto refused = run(runtime, fetch_session(client, site->origin(), "tok"));
  // std::get throws if the variant holds another alternative, so a wrong outcome fails the test
  // here as well.
  EXPECT_EQ(std::get<std::string>(refused), site_host(site->origin()) + " answered 401 Unauthorized");
  auto empty = run(runtime, fetch_session(client, site->origin(), "tok"));
  // rfind with start position 0 tests for a prefix. A 204 carries no session body and is reported
  // as a failure to reach the site, not as a missing session.
  EXPECT_EQ(std::get<std::string>(empty).rfind("Couldn't reach " + site_host(site->origin()) + ": ", 0), 0u);

  auto requests = site->requests("GET", "/api/auth/get-session");
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("User-Agent"), "Palvenor/0.1.1 (linux)");

  // A token that could bend the header is never sent.
  auto bent = run(runtime, fetch_session(client, site->origin(), "a\r\nX: y"));
  EXPECT_TRUE(std::holds_alternative<std::string>(bent));
  // The count staying at six shows that the token was refused before any request went out, not by
  // the site.
  EXPECT_EQ(site->requests("GET", "/api/auth/get-session").size(), 6u);
  // Nor one whose ends a header would trim.
  EXPECT_TRUE(std::holds_alternative<std::string>(run(runtime, fetch_session(client, site->origin(), " tok"))));
  EXPECT_EQ(site->requests("GET", "/api/auth/get-session").size(), 6u);
}

// Reads the outcome of a sign-out from the log: a refusal carries the status, and a transport
// failure carries the error under a different message.
TEST_F(SiteApiTest, SignOutRequestLogsRefusalAndFailure) {
  LogCapture logs;
  site->enqueue("POST", "/api/auth/sign-out", replies::status(401));
  run(runtime, sign_out_request(client, site->origin(), "tok"));
  auto refused = logs.find("account: sign-out was not accepted");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->field("status"), "401 Unauthorized");
  auto sent = site->requests("POST", "/api/auth/sign-out");
  ASSERT_EQ(sent.size(), 1u);
  // The request has no parameters but still sends an empty JSON object with a matching content
  // type.
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");

  run(runtime, sign_out_request(client, testkit::unreachable_origin(), "tok"));
  auto failed = logs.find("account: sign-out did not reach the site");
  ASSERT_TRUE(failed);
  // The field holds the bare error class, without the "Couldn't reach" prefix that
  // describe_http_error puts in front.
  EXPECT_EQ(failed->field("err"), "connection failed");
}

}  // namespace
}  // namespace palv::account
