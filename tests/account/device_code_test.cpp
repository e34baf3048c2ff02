/*
 * Checks the steps of a device-code sign-in one by one: shaping the code a user types, building
 * the two request bodies, parsing the site's first reply and sorting each answer to a token poll.
 * The functions get plain text or ready-made HTTP results, so the tests need no network and share
 * no state. A poll outcome carries a kind and a text: the token when access is granted, a message
 * when the sign-in ended or the poll must be retried, and nothing while it is pending or told to
 * slow down.
 */
#include "account/device_code.hpp"

#include <gtest/gtest.h>

namespace palv::account {
namespace {

// ASCII letters and digits are kept and upper-cased, and a dash is set in the middle only when
// exactly eight remain. So " ab cd 12 34 " gives ABCD-1234, while six or nine characters come back
// without a dash. The letter outside ASCII is dropped, not replaced, which leaves seven.
TEST(FormatUserCode, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abcd-efgh", "ABCD-EFGH"},
      {" ab cd 12 34 ", "ABCD-1234"},
      {"ABC-DEF", "ABCDEF"},
      {"abcdefghi", "ABCDEFGHI"},
      {"\xC3\x84" "BCD-EFGH", "BCDEFGH"},
      {"", ""},
      {"ab-12-cd", "AB12CD"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(format_user_code(input), expected);
  }
}

TEST(DeviceCodeReply, DecodesAndRefuses) {
  // The members the rows share, without braces, so that a row can add its own before closing the
  // object.
  const std::string base = R"("device_code":"d","user_code":"u","verification_uri":"https://s/d")";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // The wait after poll_interval_secs: 5 when the reply leaves the interval out or sends null,
    // and 1 when it sends 0, since a zero would mean polling without a pause.
    std::uint64_t interval = 5;
    // The complete URL, which already holds the code, wins when it is present; null counts as
    // absent and leaves the plain one.
    std::string url = "https://s/d";
  };
  // The refused rows show the limits: numbers must be whole and not negative, a key may not
  // repeat, and nothing may follow the object.
  const std::vector<Case> cases = {
      {"no interval", "{" + base + R"(,"expires_in":600})", true, 5},
      {"interval 0", "{" + base + R"(,"expires_in":600,"interval":0})", true, 1},
      {"interval null", "{" + base + R"(,"expires_in":600,"interval":null})", true, 5},
      {"interval 7", "{" + base + R"(,"expires_in":600,"interval":7})", true, 7},
      {"complete url", "{" + base + R"(,"expires_in":1,"verification_uri_complete":"https://s/d?c=u"})", true, 5,
       "https://s/d?c=u"},
      {"complete url null", "{" + base + R"(,"expires_in":1,"verification_uri_complete":null})", true},
      {"negative expires_in", "{" + base + R"(,"expires_in":-1})", false},
      {"fractional interval", "{" + base + R"(,"expires_in":1,"interval":1.5})", false},
      {"missing expires_in", "{" + base + "}", false},
      {"missing user_code", R"({"device_code":"d","verification_uri":"v","expires_in":1})", false},
      {"duplicate key", "{" + base + R"(,"expires_in":1,"expires_in":2})", false},
      {"trailing text", "{" + base + R"(,"expires_in":1} [])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = parse_device_code_reply(c.body);
    ASSERT_EQ(reply.ok(), c.ok);
    // A refused row has no reply, and the checks below read through it.
    if (!c.ok) continue;
    EXPECT_EQ(poll_interval_secs(reply->interval), c.interval);
    EXPECT_EQ(reply->verification_url(), c.url);
  }
}

// Keys are in alphabetical order with no spaces between them, so the bodies can be compared as
// exact text.
TEST(DeviceCodeRequests, BodiesAreCompactAndSorted) {
  EXPECT_EQ(device_code_request_body(), R"({"client_id":"palvenor-app"})");
  // The quote inside the device code must come out escaped, or the body would no longer be valid
  // JSON.
  EXPECT_EQ(token_request_body("dc\"1"),
            R"({"client_id":"palvenor-app","device_code":"dc\"1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  // The lifetime is in seconds and the clock in milliseconds: 1000 + 600 * 1000 = 601000.
  EXPECT_EQ(code_expiry_ms(1000, 600), 601000);
  // A lifetime too large for the sum stops at the highest value; wrapping round could give a time
  // already past.
  EXPECT_EQ(code_expiry_ms(1, UINT64_MAX), INT64_MAX);
}

TEST(TokenAnswer, Classification) {
  using Kind = TokenPollOutcome::Kind;
  const std::string origin = "http://127.0.0.1:8123";
  // Wraps a status and a body as an exchange that did get an answer. The "timed out" row builds
  // its error directly, as it has no response.
  auto response = [](int status, std::string body) {
    return Result<HttpResponse, HttpError>(HttpResponse{.status = status, .headers = {}, .body = std::move(body)});
  };
  struct Case {
    const char* name;
    Result<HttpResponse, HttpError> answer;
    Kind kind;
    std::string text;
  };
  std::vector<Case> cases;
  // This code and slow_down are the two that keep the sign-in waiting. They are matched with exact
  // case, so Slow_Down further down ends it as an unknown code.
  cases.push_back({"pending", response(400, R"({"error":"authorization_pending"})"), Kind::pending, ""});
  cases.push_back({"slow down", response(400, R"({"error":"slow_down"})"), Kind::slow_down, ""});
  cases.push_back({"denied", response(400, R"({"error":"access_denied"})"), Kind::ended,
                   "The sign-in was denied in the browser."});
  cases.push_back({"expired", response(400, R"({"error":"expired_token"})"), Kind::ended,
                   "The code expired before it was confirmed."});
  // A code without a sentence of its own is named in brackets, after the origin with its scheme
  // removed and its port kept.
  cases.push_back({"other code", response(400, R"({"error":"invalid_grant"})"), Kind::ended,
                   "127.0.0.1:8123 ended the sign-in (invalid_grant)."});
  cases.push_back({"codes are case-sensitive", response(400, R"({"error":"Slow_Down"})"), Kind::ended,
                   "127.0.0.1:8123 ended the sign-in (Slow_Down)."});
  // With no JSON to take a code from, the status line is named instead, and the sign-in ends; it
  // is not retried.
  cases.push_back({"500 not JSON", response(500, "oops"), Kind::ended,
                   "127.0.0.1:8123 ended the sign-in (500 Internal Server Error)."});
  cases.push_back({"granted", response(200, R"({"access_token":"tok"})"), Kind::granted, "tok"});
  // The status decides how the body is read: with 200 the error member does not count, so this is
  // an answer that lacks its token.
  cases.push_back({"200 pending is a retry", response(200, R"({"error":"authorization_pending"})"), Kind::retry,
                   "Couldn't reach 127.0.0.1:8123: the answer has no \"access_token\""});
  // The JSON escape decodes to a real line break, which an HTTP header value cannot hold. The
  // message does not repeat the token.
  cases.push_back({"token with a line break", response(200, R"({"access_token":"a\nb"})"), Kind::retry,
                   "Couldn't reach 127.0.0.1:8123: the answer's \"access_token\" is not usable"});
  // The message is made from the error kind; the detail "x" does not appear in it.
  cases.push_back({"timed out", Result<HttpResponse, HttpError>(Err(HttpError{HttpErrorKind::timed_out, "x"})),
                   Kind::retry, "Couldn't reach 127.0.0.1:8123: timed out"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = classify_token_answer(origin, c.answer);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
  }
}

// The code comes from the JSON body if there is one, otherwise the status is named. Status 599 has
// no standard reason phrase, so a fixed text takes its place.
TEST(BeginRefusal, NamesTheCodeOrTheStatus) {
  EXPECT_EQ(begin_refusal_text("https://s.example:8443", HttpResponse{.status = 400, .headers = {},
                                                                      .body = R"({"error":"invalid_client"})"}),
            "s.example:8443 refused the sign-in request (invalid_client)");
  EXPECT_EQ(begin_refusal_text("https://s.example", HttpResponse{.status = 599, .headers = {}, .body = ""}),
            "s.example refused the sign-in request (599 <unknown status code>)");
}

}  // namespace
}  // namespace palv::account
