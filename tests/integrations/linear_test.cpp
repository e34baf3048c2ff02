// Linear: the reply judgement, issue records, times and issue keys.
#include <gtest/gtest.h>

#include "integrations/linear_api.hpp"
#include "integrations/linear_issues.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;
using LinearCode = LinearErrorCode;

// Checks the path from a raw Linear reply to the records built from it, mostly through tables that
// pair an input with its exact result. linear_reply_error turns status and body into either the
// content of "data" or a LinearError. linear_issue_nodes then picks issues out of that data by
// JSON path, and read_wire_issue reads a single one. Its result feeds linear_issue_row and
// linear_issue_detail, which lean on the rules for states and times tested on their own here. The
// tests share no mutable state, so they can run in any order.
TEST(LinearReply, JudgesStatusErrorsAndData) {
  // This fixed text replaces Linear's own wording: a 401 and an AUTHENTICATION_ERROR code both
  // lead to it, whatever message came with them.
  const std::string rejected = "Linear rejected this key. Check it and paste it again.";
  // Rate limiting has no code of its own in these rows. It comes back as other, so this message is
  // what tells it apart.
  const std::string limited = "Linear is limiting requests from this key. Try again in a minute.";
  // The rows fix an order of judgement. A 401 wins over a body with data, listed errors win over
  // data, and 404 with data but no errors still counts as no data. Errors are read under a 502
  // too, giving "Linear: upstream". "Not found" is matched in any case and beats RATELIMITED, but
  // a second entry's "not found" is passed over, while a second entry's code counts. Codes must
  // match in case: authentication_error is no rejection.
  const struct {
    std::uint16_t status;
    std::string body;
    LinearCode code;
    // A userPresentableMessage takes the place of message even when it is empty, which gives
    // "Linear: " with nothing after it. When it is a number the generic text is used, not the
    // plain message "m". The plain message still helps to choose the code: "Entity not found"
    // yields not_found although "No such issue" is shown.
    std::string message;
  } cases[] = {
      {401, R"({"data":{"a":1}})", LinearCode::unauthorized, rejected},
      {200, R"({"data":{"a":1},"errors":[{"message":"boom"}]})", LinearCode::other, "Linear: boom"},
      {200, R"({"data":null})", LinearCode::other, "Linear answered HTTP 200 with no data."},
      {200, R"({"errors":{},"data":null})", LinearCode::other, "Linear answered HTTP 200 with no data."},
      {502, "<html>bad gateway</html>", LinearCode::other, "Linear answered HTTP 502 with no data."},
      {502, R"({"errors":[{"message":"upstream"}]})", LinearCode::other, "Linear: upstream"},
      {201, R"({"data":1} trailing)", LinearCode::other, "Linear answered HTTP 201 with no data."},
      {404, R"({"data":{"a":1}})", LinearCode::other, "Linear answered HTTP 404 with no data."},
      {200, R"({"errors":[{"message":"Entity Not Found","extensions":{"code":"RATELIMITED"}}]})", LinearCode::not_found,
       "Entity Not Found"},
      {200, R"({"errors":[{"message":"x"},{"extensions":{"code":"AUTHENTICATION_ERROR"}}]})", LinearCode::unauthorized, rejected},
      {200, R"({"errors":[{"message":"x"},{"message":"not found"}]})", LinearCode::other, "Linear: x"},
      {200, R"({"errors":[{"message":"x","extensions":{"code":"RATELIMITED"}}]})", LinearCode::other, limited},
      {200, R"({"errors":[{"message":"x"},{"extensions":{"code":"RATELIMITED"}}]})", LinearCode::other, limited},
      {200, R"({"errors":[{}]})", LinearCode::other, "Linear: Linear returned an error."},
      {200, R"({"errors":[7]})", LinearCode::other, "Linear: Linear returned an error."},
      {200, R"({"errors":[{"message":5}]})", LinearCode::other, "Linear: Linear returned an error."},
      {200, R"({"errors":[{"message":"m","extensions":{"userPresentableMessage":""}}]})", LinearCode::other, "Linear: "},
      {200, R"({"errors":[{"message":"m","extensions":{"userPresentableMessage":3}}]})", LinearCode::other,
       "Linear: Linear returned an error."},
      {200, R"({"errors":[{"message":"Entity not found","extensions":{"userPresentableMessage":"No such issue"}}]})",
       LinearCode::not_found, "No such issue"},
      {200, R"({"errors":[{"message":"m","extensions":{"userPresentableMessage":"Issue NOT FOUND here"}}]})",
       LinearCode::not_found, "Issue NOT FOUND here"},
      {200, R"({"errors":[{"message":"m","extensions":{"code":"authentication_error"}}]})", LinearCode::other, "Linear: m"},
  };
  for (const auto& c : cases) {
    auto r = linear_reply_error(c.status, c.body);
    // ASSERT leaves the whole test at the first row that wrongly succeeds, since such a result
    // holds no error for the next line to read.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), (LinearError{c.code, c.message})) << c.body;
  }
  // An empty errors list counts as no errors. The value is what stood under "data", without that
  // wrapper.
  auto data = linear_reply_error(200, R"({"errors":[],"data":{"viewer":{"id":"V"}}})");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), (Json{{"viewer", {{"id", "V"}}}}));
  // The detail "x" is dropped for a timeout and for a failed connection, which have fixed wording;
  // for other kinds the detail is the only clue and is passed on.
  EXPECT_EQ(serialize_linear_error(linear_transport_error({HttpErrorKind::timed_out, "x"})),
            R"({"code":"network","message":"Couldn't reach Linear: the request timed out."})");
  EXPECT_EQ(linear_transport_error({HttpErrorKind::connection_failed, "x"}).message,
            "Couldn't reach Linear: the connection failed.");
  EXPECT_EQ(linear_transport_error({HttpErrorKind::other, "refusing header"}).message,
            "Couldn't reach Linear: refusing header.");
}

// An empty result means the text can't be read, which callers must keep apart from 0, the epoch
// itself.
TEST(LinearTimes, ParseIsoMs) {
  // Offsets are taken off to reach UTC: 00:00 at -00:30 is 30 minutes after the epoch, 30 * 60 *
  // 1000 = 1800000. Digits past the milliseconds are cut, so .123456 gives 123, and .5 means 500.
  // No zone is read as UTC, but a zone with hours alone (+01) is refused, as is a time before
  // 1970, which the unsigned result can't hold. The literal with \xA9 is split in two because a
  // hex escape would otherwise swallow the digits 0100.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.25Z", 250},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00.123456Z", 123},
      {"1970-01-01T00:00:00.z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T01:00:00+0100", 0},
      {"1970-01-01T00:00:00-00:30", 1800000},
      {"1970-01-01T00:00:00", 0},
      {"  2024-02-29T12:34:56.789Z ", 1709210096789},
      {"1970-01-01T00:00:00x", std::nullopt},
      {"1970-01-01T01:00:00+01", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01", std::nullopt},
      {"1970-01-01T00:00:0aZ", std::nullopt},
      {"1970-01-01T00:00:00\xC3\xA9" "0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_iso_ms(text), ms) << text;
}

TEST(LinearKeys, ParseIssueKey) {
  // Outer blanks and leading # signs go and letters are raised, but the number stays text, so
  // ABC-007 keeps its zeros. Digits may follow the first letter (A1-2) but not start the key
  // (1AB-2). A full issue link is refused here, not searched for a key.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"#abc-12", "ABC-12"}, {" ##eng-42 ", "ENG-42"}, {"ABC-007", "ABC-007"}, {"a1-2", "A1-2"},
      {"ABC-12-3", std::nullopt}, {"ABC-", std::nullopt}, {"-12", std::nullopt}, {"1AB-2", std::nullopt},
      {"https://linear.app/acme/issue/ABC-12", std::nullopt}, {"AB C-1", std::nullopt}, {"word", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(parse_issue_key(text), key) << text;
}

TEST(LinearStates, NormaliseToSixStates) {
  // The first field, the type, decides and is compared by exact case, so "Started" is as unknown
  // as "paused". Unknown and missing states both become unstarted, and duplicate folds into
  // canceled.
  const std::pair<std::optional<WireState>, std::string> cases[] = {
      {WireState{"triage", "Triage"}, "triage"},       {WireState{"backlog", "B"}, "backlog"},
      {WireState{"unstarted", "Todo"}, "unstarted"},   {WireState{"started", "Doing"}, "started"},
      {WireState{"completed", "Done"}, "completed"},   {WireState{"canceled", "No"}, "canceled"},
      {WireState{"duplicate", "Dup"}, "canceled"},     {WireState{"Started", "S"}, "unstarted"},
      {WireState{"paused", "P"}, "unstarted"},         {std::nullopt, "unstarted"},
  };
  for (const auto& [state, normal] : cases) EXPECT_EQ(normalise_issue_state(state), normal);
}

// Gives a record that reads without error as it stands, so a test can spoil or add one member and
// know that this member caused the result. Its updatedAt is one second after the epoch, seen later
// as 1000 ms.
Json node(std::string id) {
  return {{"identifier", id}, {"title", "T " + id}, {"url", "https://linear.app/i/" + id},
          {"updatedAt", "1970-01-01T00:00:01Z"}};
}

TEST(LinearIssues, ReadsNodesRowsAndDetails) {
  Json second = node("B-2");
  second.erase("title");
  Json third = node("C-3");
  // One label without a name makes the whole issue unreadable, not just that label.
  third["labels"] = {{"nodes", Json::array({{{"name", "x"}}, {{"other", 1}}})}};
  // The two unreadable issues stand between two good ones, so D-4 in the result shows that reading
  // goes on past a bad node and keeps the order.
  Json data = {{"issues", {{"nodes", Json::array({node("A-1"), second, third, node("D-4")})}}}};
  std::vector<std::string> keys;
  for (const auto& issue : linear_issue_nodes(data, "/issues/nodes")) keys.push_back(issue.identifier);
  EXPECT_EQ(keys, (std::vector<std::string>{"A-1", "D-4"}));
  // A path that leads to an object, to nothing, or into a null document gives an empty list, not
  // an error.
  EXPECT_TRUE(linear_issue_nodes(data, "/issues").empty());
  EXPECT_TRUE(linear_issue_nodes(data, "/nowhere").empty());
  EXPECT_TRUE(linear_issue_nodes(Json(), "/issues/nodes").empty());

  Json full = node("ENG-1");
  // A state may also come as an array read by position, type first and then name. The type
  // duplicate shows as canceled below, while the label keeps the name "Duplicate".
  full["state"] = Json::array({"duplicate", "Duplicate"});
  full["labels"] = {{"nodes", Json::array({{{"name", "b"}}, {{"name", "a"}}})}};
  full["assignee"] = {{"id", "v1"}};
  // Null and empty text end differently: this null description becomes an empty body, whereas the
  // empty branchName below becomes null.
  full["description"] = nullptr;
  full["branchName"] = "";
  // Comments are given out of order on purpose. They are sorted by time, and "soon" can't be read,
  // so it counts as 0 and comes first. The three at 09:00 (9 * 3600000 = 32400000) keep their
  // order of arrival. The author is taken from user, externalUser or botActor, with "Linear" when
  // all are null; an empty user name is still a name and does not give way to the bot.
  full["comments"] = {{"nodes", Json::array({
      {{"body", "ten"}, {"createdAt", "1970-01-01T10:00:00Z"}, {"user", {{"name", "Ada"}}}},
      {{"body", "nine"}, {"createdAt", "1970-01-01T09:00:00Z"}, {"user", nullptr}, {"externalUser", {{"name", "Ext"}}}},
      {{"body", "bad time"}, {"createdAt", "soon"}, {"botActor", {{"name", "Bot"}}}},
      Json::array({"nobody", "1970-01-01T09:00:00Z", nullptr, nullptr, nullptr}),
      {{"body", "empty"}, {"createdAt", "1970-01-01T09:00:00Z"}, {"user", {{"name", ""}}}, {"botActor", {{"name", "B"}}}},
  })}};
  auto issue = read_wire_issue(full);
  ASSERT_TRUE(issue) << issue.error();
  // Ids are compared by exact case, so "V1" does not match the assignee "v1".
  const auto row = linear_issue_row(issue.value(), "V1");
  EXPECT_FALSE(row.assigned_to_me);
  EXPECT_TRUE(linear_issue_row(issue.value(), "v1").assigned_to_me);
  // This moves the issue out, so both row checks have to come before it.
  const auto detail = linear_issue_detail(std::move(issue).value(), "v1");
  // The text is compared whole and in order, so adding, renaming or moving a member of the JSON
  // breaks this test. Plain nlohmann::json would sort the names; ordered_json keeps them as
  // inserted.
  EXPECT_EQ(nlohmann::ordered_json(issue_detail_json(detail)).dump(),
            R"({"provider":"linear","key":"ENG-1","number":null,"title":"T ENG-1","url":"https://linear.app/i/ENG-1",)"
            R"("state":"canceled","state_label":"Duplicate","labels":["b","a"],"updated_at_ms":1000,"assigned_to_me":true,)"
            R"("body":"","comments":[{"author":"Bot","body":"bad time","created_at_ms":0},)"
            R"({"author":"Ext","body":"nine","created_at_ms":32400000},{"author":"Linear","body":"nobody","created_at_ms":32400000},)"
            R"({"author":"","body":"empty","created_at_ms":32400000},{"author":"Ada","body":"ten","created_at_ms":36000000}],)"
            R"("branch_name":null})");

  // Each entry breaks one rule: a state array of three, a comment with no createdAt, a null
  // comment, a numeric id, a null updatedAt and a numeric description. The last shows that an
  // issue itself can't come as an array, though its state and comments can. A missing createdAt
  // fails the issue, while an unreadable one such as "soon" does not.
  const Json unreadable[] = {
      [] { Json n = node("X-1"); n["state"] = Json::array({"started", "In Progress", "extra"}); return n; }(),
      [] { Json n = node("X-1"); n["comments"] = {{"nodes", Json::array({{{"body", "b"}}})}}; return n; }(),
      [] { Json n = node("X-1"); n["comments"] = {{"nodes", Json::array({nullptr})}}; return n; }(),
      [] { Json n = node("X-1"); n["assignee"] = {{"id", 5}}; return n; }(),
      [] { Json n = node("X-1"); n["updatedAt"] = nullptr; return n; }(),
      [] { Json n = node("X-1"); n["description"] = 1; return n; }(),
      Json::array({"X-1", "t", "u", "1970-01-01T00:00:00Z"}),
  };
  for (const auto& n : unreadable) EXPECT_FALSE(read_wire_issue(n)) << n.dump();
  Json state_array = node("X-1");
  state_array["state"] = Json::array({"started", "In Progress"});
  // Null in place of the comments object is read as no comments; a null inside the list, as above,
  // is refused.
  state_array["comments"] = nullptr;
  auto read = read_wire_issue(state_array);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().state->name, "In Progress");
  EXPECT_TRUE(linear_issue_detail(std::move(read).value(), "v").comments.empty());
}

}  // namespace
}  // namespace palv::integrations
