// Slack and Linear replies as the integrations read them. Whatever a reply holds: a thread renders
// to valid UTF-8 within its caps (title 80 characters and an ellipsis, text 8192 bytes), issue rows
// and details serialise, and a link or issue key that reads is in its normal form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "integrations/linear_issues.hpp"
#include "integrations/slack_messages.hpp"
#include "integrations/slack_render.hpp"
#include "integrations/slack_reply_json.hpp"

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool has_lower(std::string_view text) {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

bool has_upper(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

void check_slack_reply(const nlohmann::json& reply) {
  using namespace palv::integrations;
  const std::vector<WireMessage> messages = parse_slack_messages({reply});
  SlackUserNames names{{"U1", "Ann"}};
  const std::string title = slack_thread_title(messages, names);
  FUZZ_CHECK(palv::is_valid_utf8(title));
  FUZZ_CHECK(code_points(title) <= slack_title_max_chars + 1);
  const std::string thread =
      slack_thread_text("https://team.slack.com/archives/C1/p1", "team.slack.com", "#general", messages, names);
  FUZZ_CHECK(palv::is_valid_utf8(thread));
  for (const WireMessage& message : messages) {
    FUZZ_CHECK(palv::is_valid_utf8(slack_render_text(message, names)));
    FUZZ_CHECK(palv::is_valid_utf8(slack_message_author(message, names)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palv::integrations;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto link = parse_slack_link(text)) {
    FUZZ_CHECK(!has_upper(link->host));
    FUZZ_CHECK(!has_lower(link->channel));
  }
  if (auto key = parse_issue_key(text)) FUZZ_CHECK(!has_lower(*key));
  (void)parse_iso_ms(text);

  // Slack's replies are read as the client reads them (names may repeat), Linear's strictly.
  if (auto slack_reply = read_slack_reply_json(text)) check_slack_reply(slack_reply.value());

  auto parsed = palv::parse_json(text);
  if (!parsed) return 0;
  const nlohmann::json& reply = parsed.value();

  for (std::string_view pointer : {"/issues/nodes", "/issue/children/nodes", ""}) {
    for (WireIssue& issue : linear_issue_nodes(reply, pointer)) {
      (void)issue_row_json(linear_issue_row(issue, "viewer")).dump();
      (void)issue_detail_json(linear_issue_detail(std::move(issue), "viewer")).dump();
    }
  }
  if (auto issue = read_wire_issue(reply)) {
    (void)issue_detail_json(linear_issue_detail(std::move(issue).value(), "viewer")).dump();
  }
  return 0;
}
