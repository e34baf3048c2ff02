// Reading Slack: message links, workspace addresses, reply pages, timestamps, profile names.
#include <gtest/gtest.h>

#include "integrations/slack_api.hpp"
#include "integrations/slack_messages.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;

// Covers the reading side of Slack: from a pasted link to the parts that name a message, and from
// reply pages to a clean, ordered list of messages. Pages are checked for form by
// slack_reply_error and then handed as a list to parse_slack_messages, which drops what it can't
// read and sorts by the two-number timestamp tested here on its own. Workspace and profile names
// are reduced to plain text by two separate helpers. Nothing is shared between the tests but these
// functions.
TEST(SlackLinkParser, AcceptsMessageLinksOnly) {
  // The message time is made from the p part by putting a dot before its last six digits:
  // p1234567890123456 gives 1234567890.123456. That needs exactly 16 digits, so 15 and 17 are
  // refused. The host is lowered and the channel raised, and outer blanks and trailing slashes go,
  // but the scheme, "archives" and the p must match in case.
  const struct {
    // The host must be one label before .slack.com, or a label before .enterprise.slack.com. A
    // port, a user part, an underscore, a further label or more text after slack.com is refused.
    // The bare host enterprise.slack.com is an ordinary workspace called enterprise, so its last
    // flag is false.
    std::string link;
    // The fifth field is the thread time from the query. The first thread_ts that has a value
    // decides: with "12ab.1" followed by 1.2 the result is empty, not 1.2, whereas a thread_ts
    // without an equals sign is passed over. An escaped dot, %2E or %2e, is decoded first. A
    // question mark after # belongs to the fragment and starts no query. A bad thread time empties
    // this field but does not refuse the link.
    std::optional<SlackLink> parsed;
  } cases[] = {
      {"https://acme.slack.com/archives/C0123ABC/p1234567890123456",
       SlackLink{"acme.slack.com", "acme", "C0123ABC", "1234567890.123456", std::nullopt, false}},
      {"  https://ACME.Slack.COM/archives/c0123abc/p1234567890123456//\n",
       SlackLink{"acme.slack.com", "acme", "C0123ABC", "1234567890.123456", std::nullopt, false}},
      {"https://acme.enterprise.slack.com/archives/C1/p1234567890123456",
       SlackLink{"acme.enterprise.slack.com", "acme", "C1", "1234567890.123456", std::nullopt, true}},
      {"https://enterprise.slack.com/archives/C1/p1234567890123456",
       SlackLink{"enterprise.slack.com", "enterprise", "C1", "1234567890.123456", std::nullopt, false}},
      {"https://a-1.slack.com/archives/C1/p1234567890123456?thread_ts=1234567890.000100&cid=C1",
       SlackLink{"a-1.slack.com", "a-1", "C1", "1234567890.123456", "1234567890.000100", false}},
      {"https://a.slack.com/archives/C1/p1234567890123456?x=1&thread_ts=1234567890%2E000100",
       SlackLink{"a.slack.com", "a", "C1", "1234567890.123456", "1234567890.000100", false}},
      {"https://a.slack.com/archives/C1/p1234567890123456?thread_ts=1234567890%2e000100",
       SlackLink{"a.slack.com", "a", "C1", "1234567890.123456", "1234567890.000100", false}},
      {"https://a.slack.com/archives/C1/p1234567890123456?thread_ts=12ab.1&thread_ts=1.2",
       SlackLink{"a.slack.com", "a", "C1", "1234567890.123456", std::nullopt, false}},
      {"https://a.slack.com/archives/C1/p1234567890123456?thread_ts&thread_ts=1.2",
       SlackLink{"a.slack.com", "a", "C1", "1234567890.123456", "1.2", false}},
      {"https://a.slack.com/archives/C1/p1234567890123456?thread_ts=1.",
       SlackLink{"a.slack.com", "a", "C1", "1234567890.123456", std::nullopt, false}},
      {"https://a.slack.com/archives/C1/p1234567890123456#frag?thread_ts=1.2",
       SlackLink{"a.slack.com", "a", "C1", "1234567890.123456", std::nullopt, false}},
      {"https://a.slack.com/archives/C1/p1234567890123456?thread_ts=1.2#x",
       SlackLink{"a.slack.com", "a", "C1", "1234567890.123456", "1.2", false}},
      {"HTTPS://a.slack.com/archives/C1/p1234567890123456", std::nullopt},
      {"http://a.slack.com/archives/C1/p1234567890123456", std::nullopt},
      {"https://.enterprise.slack.com/archives/C1/p1234567890123456", std::nullopt},
      {"https://a.slack.com:443/archives/C1/p1234567890123456", std::nullopt},
      {"https://u@a.slack.com/archives/C1/p1234567890123456", std::nullopt},
      {"https://a_b.slack.com/archives/C1/p1234567890123456", std::nullopt},
      {"https://x.a.slack.com/archives/C1/p1234567890123456", std::nullopt},
      {"https://a.slack.com.evil.io/archives/C1/p1234567890123456", std::nullopt},
      {"https://a.slack.com/archives/C1/p1234567890123456/x", std::nullopt},
      {"https://a.slack.com/Archives/C1/p1234567890123456", std::nullopt},
      {"https://a.slack.com/archives/C1/P1234567890123456", std::nullopt},
      {"https://a.slack.com/archives/C1/p123456789012345", std::nullopt},
      {"https://a.slack.com/archives/C1/p12345678901234567", std::nullopt},
      {"https://a.slack.com/archives/C-1/p1234567890123456", std::nullopt},
      {"https://a.slack.com/archives/C_1/p1234567890123456", std::nullopt},
      {"https://a.slack.com//archives/C1/p1234567890123456", std::nullopt},
      {"https://a.slack.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_slack_link(c.link), c.parsed) << c.link;
}

TEST(SlackWorkspaceOfUrl, KeepsTheSubdomain) {
  // Repeated schemes are all taken off, then the text is cut at the first slash and lowered, and
  // the Slack endings go: the second row comes down to acme.enterprise.slack.com and then acme. A
  // host outside Slack is kept whole. With nothing before the slash, as in "/acme", the result is
  // empty.
  const std::pair<std::string, std::string> cases[] = {
      {"https://acme.slack.com/", "acme"},
      {" https://https://http://Acme.Enterprise.Slack.com/x ", "acme"},
      {"https://example.org/", "example.org"},
      {"", ""},
      {"/acme", ""},
      {"acme.slack.com", "acme"},
  };
  for (const auto& [address, workspace] : cases) EXPECT_EQ(slack_workspace_of_url(address), workspace) << address;
}

TEST(SlackTimestamps, ReadAsTwoNumbers) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // The part after the dot is a whole number, not a decimal fraction, so 1.9 comes before 1.10.
  // Comparing as text or as floating point would swap them.
  EXPECT_EQ(slack_ts_seconds("1.9"), P(1, 9));
  EXPECT_EQ(slack_ts_seconds("1.10"), P(1, 10));
  EXPECT_EQ(slack_ts_seconds("17."), P(17, 0));
  EXPECT_EQ(slack_ts_seconds("17"), P(17, 0));
  EXPECT_EQ(slack_ts_seconds("+5.+6"), P(5, 6));
  // Each half is read on its own and becomes 0 if it fails, so the minus sign costs the first half
  // but leaves the 1.
  EXPECT_EQ(slack_ts_seconds("-5.1"), P(0, 1));
  EXPECT_EQ(slack_ts_seconds(""), P(0, 0));
  // A first half too large for 64 bits also becomes 0; it is not held at the maximum.
  EXPECT_EQ(slack_ts_seconds("99999999999999999999.1"), P(0, 1));
}

TEST(SlackMessages, ReadsPagesOncePerTsInOrder) {
  // This message stands on two of the pages and must come out once.
  const Json root = {{"ts", "1.10"}, {"text", "root"}, {"user", "U1"}};
  // A message with a field of the wrong kind is dropped alone: null text, null files, a numeric
  // user, a null bot name. A null file title is allowed. The second and third pages have the wrong
  // form and add nothing, but the page after them is still read.
  const std::vector<Json> pages = {
      {{"messages", Json::array({root, {{"ts", "1.9"}, {"text", "nine"}}, {{"text", "no ts"}},
                                 {{"ts", "3.0"}, {"text", nullptr}}, {{"ts", "4.0"}, {"files", nullptr}},
                                 {{"ts", "5.0"}, {"user", 5}}, {{"ts", "6.0"}, {"bot_profile", {{"name", nullptr}}}},
                                 {{"ts", "7.0"}, {"user_profile", {{"real_name", "R"}}}, {"files", Json::array({{{"name", "a.txt"}, {"title", nullptr}}})}}})}},
      "not an object",
      {{"messages", "not an array"}},
      {{"messages", Json::array({root, {{"text", "second no ts"}}, {{"ts", "2.0"}, {"text", "two"}}})}},
  };
  const auto messages = parse_slack_messages(pages);
  std::vector<std::string> order;
  for (const auto& m : messages) order.push_back(m.ts + ":" + m.text);
  // A missing ts becomes empty text and sorts as 0.0, hence first. The second message without one
  // is taken as a repeat of the same empty ts and is left out. The 2.0 from the last page lands
  // before the 7.0 from the first, so sorting spans pages.
  EXPECT_EQ(order, (std::vector<std::string>{":no ts", "1.9:nine", "1.10:root", "2.0:two", "7.0:"}));
  ASSERT_TRUE(messages.back().user_profile);
  EXPECT_EQ(messages.back().user_profile->real_name, "R");
  // A name absent from a profile reads as empty text, whereas a file title that is null stays
  // unset.
  EXPECT_EQ(messages.back().user_profile->display_name, "");
  ASSERT_EQ(messages.back().files.size(), 1u);
  EXPECT_EQ(messages.back().files[0].name, "a.txt");
  EXPECT_FALSE(messages.back().files[0].title);
}

// Slack's replies are read with repeated names allowed (the last one counts); a message whose
// own record gives one of its keys twice (the message, its profiles, a file) is left out alone.
TEST(SlackMessages, ARepeatedKeyLeavesOutOnlyItsMessage) {
  // The first and last messages repeat only names that are not read from them (extra, more,
  // other), so they stay. parse_slack_messages is given nothing but reply.value(), so what
  // slack_reply_error found while parsing the text must already show in that value.
  const auto reply = slack_reply_error("conversations.replies", 200, std::nullopt, R"({"ok":true,"ok":true,"messages":[
      {"ts":"1.0","text":"kept","extra":{"a":1,"a":2},"more":1,"more":2},
      {"ts":"2.0","text":"x","text":"y"},
      {"ts":"3.0","user":"U3","user_profile":{"real_name":"A","real_name":"B"}},
      {"ts":"4.0","bot_id":"B1","bot_profile":{"name":"a","name":"b"}},
      {"ts":"5.0","files":[{"name":"a","title":"t","title":"u"}]},
      {"ts":"6.0","user":"U6","user_profile":{"real_name":"Six","other":1,"other":2}}]})");
  // The streamed message is evaluated only when the check fails, which is why error() may be named
  // here for a result that should hold a value.
  ASSERT_TRUE(reply) << reply.error().message;
  const auto messages = parse_slack_messages({reply.value()});
  std::vector<std::string> kept;
  for (const auto& m : messages) kept.push_back(m.ts);
  EXPECT_EQ(kept, (std::vector<std::string>{"1.0", "6.0"}));
  ASSERT_TRUE(messages[1].user_profile);
  EXPECT_EQ(messages[1].user_profile->real_name, "Six");

  // A member named twice elsewhere in a reply: the last one counts, the call succeeds.
  const auto user = slack_reply_error("users.info", 200, std::nullopt,
                                      R"({"ok":true,"user":{"id":"U1","name":"a","name":"b"}})");
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user.value()["user"]["name"], "b");

  // A repeated member replaces its earlier value whole, and what repeated inside that value too.
  const auto replaced = slack_reply_error("conversations.replies", 200, std::nullopt,
                                          R"({"ok":true,"messages":[{"ts":"1.0","text":"a","text":"b"}],)"
                                          R"("messages":[{"ts":"1.0","text":"c"}]})");
  ASSERT_TRUE(replaced) << replaced.error().message;
  const auto kept_message = parse_slack_messages({replaced.value()});
  // Had the first list left any trace, ts 1.0 would be dropped for its repeated text, or appear
  // beside the second list's message.
  ASSERT_EQ(kept_message.size(), 1u);
  EXPECT_EQ(kept_message[0].text, "c");
}

TEST(SlackProfileName, TakesTheFirstNonBlankName) {
  // An empty or blank name is passed over like a missing one, so both real_name values give way to
  // display_name. The name returned is trimmed.
  EXPECT_EQ(slack_profile_name({{"profile", {{"real_name", ""}, {"display_name", "dee"}}}, {"real_name", "  "}}), "dee");
  EXPECT_EQ(slack_profile_name({{"profile", {{"real_name", " Ada L "}}}}), "Ada L");
  // A name of the wrong type is skipped and the search goes on to the next.
  EXPECT_EQ(slack_profile_name({{"real_name", 5}, {"name", "ada"}}), "ada");
  // Anything but an object gives no value, so a caller needs its own fallback.
  EXPECT_EQ(slack_profile_name(Json("text")), std::nullopt);
  EXPECT_EQ(slack_profile_name(Json::array({1})), std::nullopt);
}

}  // namespace
}  // namespace palv::integrations
