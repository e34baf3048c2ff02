// The Slack client's pure steps: form encoding, Retry-After, the judgement of every reply form,
// transport failures and the error's JSON form.
#include <gtest/gtest.h>

#include "integrations/slack_api.hpp"

namespace palv::integrations {
namespace {

using SlackCode = SlackErrorCode;

// Fixes the exact bytes and wording that callers of the Slack client depend on. Requests start as
// name and value pairs joined into a form body. For answers, slack_retry_after turns a header into
// an optional count of seconds, the same kind of value slack_reply_error takes along with the
// status and body to give either the parsed reply or a SlackError. Failures without a reply go
// through slack_transport_error instead, and both kinds of error share one JSON form.
TEST(SlackForm, EncodesBytesAndJoinsPairsInOrder) {
  // A space becomes %20, not +, and the & inside a value becomes %26, since a bare one would start
  // a new pair.
  EXPECT_EQ(slack_form_body({{"channel", "C123"}, {"text", "a b&c"}}), "channel=C123&text=a%20b%26c");
  EXPECT_EQ(form_urlencode("-._~AZaz09"), "-._~AZaz09");
  // Encoding works byte by byte, so the two UTF-8 bytes of one letter give two escapes, in
  // upper-case hex.
  EXPECT_EQ(form_urlencode("\xC3\xA4+=/"), "%C3%A4%2B%3D%2F");
  // An empty value keeps its name and equals sign; an empty list of pairs gives an empty body.
  EXPECT_EQ(slack_form_body({{"k", ""}}), "k=");
  EXPECT_EQ(slack_form_body({}), "");
}

TEST(SlackRetryAfter, ReadsWholeSecondsOnly) {
  // The number is the largest 64-bit one in 18446744073709551615; one more gives no value instead
  // of wrapping round to 0. Blanks around the number and one leading plus are accepted, but a
  // date, a fraction or a minus sign gives no value. A header of "0" stays 0 here, apart from a
  // missing one.
  const struct {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"30", 30}, {" 30 ", 30}, {"+30", 30}, {"0", 0}, {"1", 1}, {std::nullopt, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"-5", std::nullopt}, {"1.5", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull}, {"3\xC3\xA4", std::nullopt}, {"\t7", 7},
  };
  // The check before the dereference matters, because one row has no header and reading an empty
  // optional is undefined.
  for (const auto& c : cases) EXPECT_EQ(slack_retry_after(c.header), c.seconds) << (c.header ? *c.header : "none");
}

TEST(SlackReply, JudgesStatusBodyAndEveryErrorName) {
  const std::string rejected =
      "Slack rejected this token. It may have been revoked or mistyped; copy it again from the app's OAuth & "
      "Permissions page.";
  // Status 429 is judged before the body, so even ok true fails there. The name ratelimited under
  // a 200 leads to the same message, with 12 taken from the retry value; a wait of 0 or none at
  // all becomes "in a minute". A body that is not one whole JSON object counts as no reply, as
  // with trailing text or "[1]". The member ok has to be the boolean true, since the string "true"
  // fails, and an error name that is absent or not text reads as unknown_error.
  const struct {
    int status;
    std::optional<std::uint64_t> retry;
    std::string body;
    SlackCode code;
    std::string message;
  } cases[] = {
      {429, 30, R"({"ok":true})", SlackCode::other, "Slack is limiting requests from this token. Try again in 30 seconds."},
      {429, 1, "", SlackCode::other, "Slack is limiting requests from this token. Try again in 1 seconds."},
      {429, 0, "", SlackCode::other, "Slack is limiting requests from this token. Try again in a minute."},
      {429, std::nullopt, "", SlackCode::other, "Slack is limiting requests from this token. Try again in a minute."},
      {200, 12, R"({"ok":false,"error":"ratelimited"})", SlackCode::other,
       "Slack is limiting requests from this token. Try again in 12 seconds."},
      {503, std::nullopt, "<html>down</html>", SlackCode::other,
       "Slack answered conversations.replies with HTTP 503 and no reply."},
      {200, std::nullopt, R"({"ok":true} x)", SlackCode::other,
       "Slack answered conversations.replies with HTTP 200 and no reply."},
      {200, std::nullopt, "[1]", SlackCode::other, "Slack answered conversations.replies with HTTP 200 and no reply."},
      {200, std::nullopt, "", SlackCode::other, "Slack answered conversations.replies with HTTP 200 and no reply."},
      {200, std::nullopt, R"({"ok":"true","error":"x"})", SlackCode::other, "Slack couldn't do conversations.replies: x."},
      {200, std::nullopt, R"({"ok":false})", SlackCode::other,
       "Slack couldn't do conversations.replies: unknown_error."},
      {200, std::nullopt, R"({"ok":false,"error":7})", SlackCode::other,
       "Slack couldn't do conversations.replies: unknown_error."},
      {200, std::nullopt, R"({"ok":false,"error":"Invalid_Auth"})", SlackCode::other,
       "Slack couldn't do conversations.replies: Invalid_Auth."},
      {200, std::nullopt, R"({"ok":false,"error":"missing_scope","needed":"users:read"})", SlackCode::missing_scope,
       "The Slack app is missing the users:read scope. Add it under OAuth & Permissions, reinstall the app, and "
       "paste the new token."},
      {200, std::nullopt, R"({"ok":false,"error":"missing_scope"})", SlackCode::missing_scope,
       "The Slack app is missing the a scope it needs scope. Add it under OAuth & Permissions, reinstall the app, "
       "and paste the new token."},
  };
  for (const auto& c : cases) {
    // The method name passed first comes back in the messages, so it must be the name a user
    // should see.
    auto r = slack_reply_error("conversations.replies", c.status, c.retry, c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), (SlackError{c.code, c.message})) << c.body;
  }
  // These names share one code and one text, and the match depends on case: Invalid_Auth in the
  // table above is reported as an ordinary failure.
  for (const char* name : {"not_authed", "invalid_auth", "token_revoked", "token_expired", "account_inactive",
                           "not_allowed_token_type"}) {
    // The raw literal ends just after the opening quote of the error value, so the name and the
    // closing quote and brace are added by hand.
    auto r = slack_reply_error("auth.test", 200, std::nullopt, std::string(R"({"ok":false,"error":")") + name + "\"}");
    EXPECT_EQ(r.error(), (SlackError{SlackCode::unauthorized, rejected})) << name;
  }
  for (const char* name : {"user_not_found", "channel_not_found", "thread_not_found", "message_not_found"}) {
    // The status is 404, yet the error name in the body decides, and the message carries that name
    // unchanged.
    auto r = slack_reply_error("users.info", 404, std::nullopt, std::string(R"({"ok":false,"error":")") + name + "\"}");
    EXPECT_EQ(r.error(), (SlackError{SlackCode::not_found, std::string("Slack: ") + name})) << name;
  }
  // A 500 does not overrule ok true, unlike the 429 above. The value is the whole reply with ok
  // still in it, where Linear's counterpart returns what lies under "data".
  auto ok = slack_reply_error("auth.test", 500, std::nullopt, R"({"ok":true,"user_id":"U1"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (nlohmann::json{{"ok", true}, {"user_id", "U1"}}));
}

TEST(SlackTransport, NamesTheCause) {
  // The library's detail, with its 15000 ms, is left out for a known cause. Only the kind other
  // passes its detail on, with a full stop added.
  EXPECT_EQ(slack_transport_error({HttpErrorKind::timed_out, "Operation timed out after 15000 ms"}),
            (SlackError{SlackCode::network, "Couldn't reach Slack: the request timed out."}));
  EXPECT_EQ(slack_transport_error({HttpErrorKind::connection_failed, "Failed to connect"}),
            (SlackError{SlackCode::network, "Couldn't reach Slack: the connection failed."}));
  EXPECT_EQ(slack_transport_error({HttpErrorKind::other, "refusing header Authorization"}),
            (SlackError{SlackCode::network, "Couldn't reach Slack: refusing header Authorization."}));
}

TEST(SlackErrorJson, HoldsExactlyCodeAndMessage) {
  // Comparing the whole string also fixes the order of the two members and the escaping of quotes
  // in the message.
  EXPECT_EQ(serialize_slack_error({SlackCode::wrong_workspace, "a \"b\""}),
            R"({"code":"wrong_workspace","message":"a \"b\""})");
  // An empty message is still written, so a reader can count on both members being there.
  EXPECT_EQ(serialize_slack_error({SlackCode::not_connected, ""}), R"({"code":"not_connected","message":""})");
}

}  // namespace
}  // namespace palv::integrations
