// Slack thread rendering: markup, authors, titles and the capped text block.
#include <gtest/gtest.h>

#include "integrations/slack_render.hpp"

namespace palv::integrations {
namespace {

// Checks how a Slack thread becomes plain text. slack_render_text resolves markup and lists files,
// slack_message_author picks a name, and the title and thread text show both at work under a
// limit: 80 characters for a title, 8192 bytes for a thread. The tests pass a map from user id to
// name, and text_message builds messages from U1, so they are signed Ada wherever the map holds
// that id.
WireMessage text_message(std::string text, std::string ts = "0.0") {
  WireMessage m;
  m.ts = std::move(ts);
  m.text = std::move(text);
  m.user = "U1";
  return m;
}

// One character but three bytes in UTF-8, so it weighs differently in the title's count of
// characters and the thread's count of bytes.
const std::string ellipsis = "\xE2\x80\xA6";

TEST(SlackRenderText, TurnsMarkupIntoPlainText) {
  const SlackUserNames names = {{"U1", "Ada"}};
  // Entities are decoded once: &amp;lt; ends as &lt; and not as a bare bracket. A user's label
  // beats the names map, and an empty label counts as none, so <@U1|> gives @Ada. A link shows its
  // label with the address in brackets unless the two say the same. A bracket that never closes
  // stays as typed, and <> vanishes, leaving the blank before it.
  const std::pair<std::string, std::string> cases[] = {
      {"a &lt;b&gt; &amp; c", "a <b> & c"},
      {"&amp;lt; &quot;", "&lt; &quot;"},
      {"x <y and &amp; more", "x <y and & more"},
      {"<@U1|@@bob> <@U1> <@U9>", "@bob @Ada @U9"},
      {"<!here> <!subteam^S1> <!subteam^S1|@devs>", "@here @subteam @devs"},
      {"<#C1> <#C1|general>", "#C1 #general"},
      {"<https://a.io|https://a.io> <mailto:a@b.io|a@b.io> <https://a.io|site> <https://a.io?x=1&amp;y=2>",
       "https://a.io mailto:a@b.io site (https://a.io) https://a.io?x=1&y=2"},
      {"<https://a.io|> <>", "https://a.io "},
      {"<@U1|>", "@Ada"},
  };
  for (const auto& [markup, plain] : cases) EXPECT_EQ(slack_render_text(text_message(markup), names), plain) << markup;

  WireMessage files = text_message("");
  // A file is named by its trimmed title, then by its name if the title is blank; the third has
  // neither and gets no line.
  files.files = {{"a.txt", std::string(" Report ")}, {"b.txt", std::string("  ")}, {std::nullopt, std::nullopt}};
  // With no text the first file line starts at once, without a leading line break.
  EXPECT_EQ(slack_render_text(files, names), "[file: Report]\n[file: b.txt]");
  files.text = "see";
  EXPECT_EQ(slack_render_text(files, names), "see\n[file: Report]\n[file: b.txt]");
}

TEST(SlackAuthor, PrefersBotProfileThenUsernameThenUser) {
  const SlackUserNames names = {{"U1", "Ada"}};
  WireMessage m;
  // All sources are set at first, then the winning one is blanked or removed step by step, so the
  // order of these lines is the order of preference. An id missing from the map is shown as it is,
  // and "Slack" comes last.
  m.bot_id = "B1";
  m.bot_profile_name = " Deploy bot ";
  m.username = "hook";
  m.user = "U1";
  EXPECT_EQ(slack_message_author(m, names), "Deploy bot");
  m.bot_profile_name = " ";
  EXPECT_EQ(slack_message_author(m, names), "hook");
  m.username.reset();
  EXPECT_EQ(slack_message_author(m, names), "Ada");
  m.user = "U2";
  EXPECT_EQ(slack_message_author(m, names), "U2");
  m.user.reset();
  EXPECT_EQ(slack_message_author(m, names), "Slack");
  m.bot_id.reset();
  m.username = " web ";
  EXPECT_EQ(slack_message_author(m, names), "web");
}

TEST(SlackTitle, FirstNonBlankLineCappedAt80Characters) {
  const SlackUserNames names = {{"U1", "Ada"}};
  EXPECT_EQ(slack_thread_title({}, names), "Slack thread");
  // Blank lines are skipped and each run of blanks or tabs inside the line shrinks to one space.
  EXPECT_EQ(slack_thread_title({text_message(" \r\n  deploy   the\tthing  \r\nmore")}, names), "deploy the thing");
  EXPECT_EQ(slack_thread_title({text_message("  \n")}, names), "Message from Ada");
  const std::string eighty(80, 'x');
  EXPECT_EQ(slack_thread_title({text_message(eighty)}, names), eighty);
  // 81 characters are cut to 79 so that the ellipsis makes 80; exactly 80 are left whole.
  EXPECT_EQ(slack_thread_title({text_message(eighty + "y")}, names), std::string(79, 'x') + ellipsis);
  // Each of these letters takes two bytes, 162 in all. Counting bytes would cut at half the length
  // or split a letter.
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 79; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(slack_thread_title({text_message(wide)}, names), cut + ellipsis);
  // The cut after 79 characters would end in the space, which is removed before the ellipsis is
  // added.
  EXPECT_EQ(slack_thread_title({text_message(std::string(78, 'x') + " yy")}, names), std::string(78, 'x') + ellipsis);
}

TEST(SlackUtcMinute, FormatsCivilTime) {
  EXPECT_EQ(slack_utc_minute(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(slack_utc_minute(1700000000), "2023-11-14 22:13 UTC");
  EXPECT_EQ(slack_utc_minute(951782400), "2000-02-29 00:00 UTC");
  // Times before 1970 need rounding down: -60 / 86400 truncates to day 0, but the right day is -1.
  EXPECT_EQ(slack_utc_minute(-60), "1969-12-31 23:59 UTC");
}

TEST(SlackThreadText, HeaderParagraphsAndTrailerWithin8192Bytes) {
  const SlackUserNames names = {{"U1", "Ada"}};
  EXPECT_EQ(slack_thread_text("https://l", "a.slack.com", "#general", {text_message("hi", "1700000000.000100")}, names),
            "Slack thread in #general (a.slack.com), 1 message\nhttps://l\n\nAda, 2023-11-14 22:13 UTC:\nhi");
  // A timestamp that can't be read is shown as the epoch and its message is kept.
  EXPECT_EQ(slack_thread_text("u", "h", "DM", {text_message("x", "bad"), text_message("y")}, names),
            "Slack thread in DM (h), 2 messages\nu\n\nAda, 1970-01-01 00:00 UTC:\nx\n\nAda, 1970-01-01 00:00 UTC:\ny");

  // Three paragraphs of about 3000 bytes: two fit, the trailer names the one left out.
  const std::string big(3000, 'b');
  // Three such paragraphs pass 9000 bytes, while two and the trailer stay under 8192. The header
  // still counts all three messages.
  const auto three = slack_thread_text("u", "h", "#c", {text_message(big), text_message(big), text_message(big)}, names);
  EXPECT_LE(three.size(), 8192u);
  EXPECT_TRUE(three.ends_with(ellipsis + " 1 more message not included.")) << three.substr(three.size() - 60);
  EXPECT_TRUE(three.starts_with("Slack thread in #c (h), 3 messages\n"));

  // A first paragraph alone too long: cut at a character boundary, then the trailer.
  std::string wide;
  // 5000 letters of two bytes make 10000 bytes, more than the whole limit.
  for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";
  const auto cut = slack_thread_text("u", "h", "#c", {text_message(wide), text_message("y")}, names);
  EXPECT_LE(cut.size(), 8192u);
  // The first ellipsis marks the cut paragraph; the second, after an empty line, opens the
  // trailer, and its room has to be kept free within the limit.
  EXPECT_TRUE(cut.ends_with(ellipsis + "\n" + "\n" + ellipsis + " 1 more message not included."));
  const auto only = slack_thread_text("u", "h", "#c", {text_message(wide)}, names);
  EXPECT_LE(only.size(), 8192u);
  // A whole letter before the ellipsis shows that the cut did not split its two bytes. With no
  // message left out there is no trailer.
  EXPECT_TRUE(only.ends_with("\xC3\xA9" + ellipsis));
  EXPECT_EQ(only.find("more message"), std::string::npos);
}

}  // namespace
}  // namespace palv::integrations
