#pragma once
// Slack thread rendering: Slack's message markup as plain text, the author of a message, a
// thread's title (at most 80 characters) and its text block (at most 8192 bytes). Pure.

#include <string>
#include <string_view>
#include <vector>

#include "integrations/slack_messages.hpp"

namespace palv::integrations {

inline constexpr std::size_t slack_title_max_chars = 80;
inline constexpr std::size_t slack_text_max_bytes = 8192;

std::string slack_unescape(std::string_view text);
std::string slack_render_text(const WireMessage& message, const SlackUserNames& names);
std::string slack_message_author(const WireMessage& message, const SlackUserNames& names);
std::string slack_thread_title(const std::vector<WireMessage>& messages, const SlackUserNames& names);
std::string slack_thread_text(std::string_view link, std::string_view host, std::string_view channel_label,
                              const std::vector<WireMessage>& messages, const SlackUserNames& names);
// "YYYY-MM-DD HH:MM UTC" of a count of seconds since 1970 (proleptic Gregorian calendar).
std::string slack_utc_minute(std::int64_t seconds);

}  // namespace palv::integrations
