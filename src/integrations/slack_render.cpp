/*
 * Turns the messages of a thread into plain text. slack_thread_text writes a header and then one
 * paragraph per message, taking the author from slack_message_author and the body from
 * slack_render_text; slack_thread_title uses the same two on the first message alone. User names
 * come from the map the caller passes, so it has to be filled beforehand: an id it lacks is shown
 * as the id. The title limit counts characters and the text limit counts bytes, which is why both
 * cut through UTF-8 aware helpers.
 */
#include "integrations/slack_render.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"
#include "integrations/services.hpp"

namespace palv::integrations {
namespace {

// The pointer difference needs trim_white_space to return a view into `text`; an all-blank text
// returns early, so that an empty view's pointer is never used.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The length in bytes of the UTF-8 character at the start of `s` (1 for a stray byte), and
// its code point (U+FFFD for a stray byte).
std::pair<std::size_t, char32_t> next_char(std::string_view s) {
  // `s` must not be empty, since its first byte is read unchecked.
  const auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so 3 bytes. A continuation byte
  // such as 0x80 matches no case and gives 0.
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size() || valid_utf8_prefix(s.substr(0, n)) != n) return {1, 0xFFFD};
  if (n == 1) return {1, lead};
  // The mask leaves the lead byte's own bits: for E2 80 A6, n is 3 and the mask 0x0F, so cp goes
  // 0x2, 0x80, 0x2026.
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {n, cp};
}

// The words of `line` (runs of characters other than white space) joined by single spaces.
std::string join_words(std::string_view line) {
  std::string out;
  bool pending_space = false;
  while (!line.empty()) {
    auto [n, cp] = next_char(line);
    if (is_unicode_white_space(cp)) {
      // A space is only noted here and written before the next word, so leading and trailing white
      // space leave nothing behind.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(line.substr(0, n));
    }
    line.remove_prefix(n);
  }
  return out;
}

// The first `count` characters of `text` (all of it when shorter), and whether it was longer.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t count) {
  // Advances by whole characters, so the cut never falls inside one; a stray byte counts as one
  // character.
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at < text.size(); ++i) at += next_char(text.substr(at)).first;
  return {text.substr(0, at), at < text.size()};
}

// The leading newline makes a blank line after a paragraph, which itself ends in one. The length
// varies with the digits of `k`, so slack_thread_text measures the real string.
std::string trailer(std::size_t k) {
  return "\n\xE2\x80\xA6 " + std::to_string(k) + (k == 1 ? " more message" : " more messages") + " not included.\n";
}

std::string two(std::int64_t v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

}  // namespace

// "&amp;" has to come last: "&amp;lt;" then becomes the literal "&lt;", where the other order
// would turn it into "<".
std::string slack_unescape(std::string_view text) {
  return replace_all(replace_all(replace_all(std::string(text), "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
}

// Splits on the raw "<" and ">" first and unescapes each piece afterwards, so an escaped "&lt;" in
// the text cannot open a token. `r` is what is still to be read.
std::string slack_render_text(const WireMessage& message, const SlackUserNames& names) {
  std::string out;
  out.reserve(message.text.size());
  std::string_view r = message.text;
  for (;;) {
    const auto open = r.find('<');
    if (open == std::string_view::npos) {
      out += slack_unescape(r);
      break;
    }
    out += slack_unescape(r.substr(0, open));
    const auto close = r.find('>', open + 1);
    if (close == std::string_view::npos) {
      out += slack_unescape(r.substr(open));
      break;
    }
    const std::string_view token = r.substr(open + 1, close - open - 1);
    r.remove_prefix(close + 1);
    std::string_view target = token;
    std::optional<std::string> label;
    if (const auto bar = token.find('|'); bar != std::string_view::npos) {
      target = token.substr(0, bar);
      std::string l = slack_unescape(token.substr(bar + 1));
      // An empty label, as in "<#C1|>", counts as none, so the target is shown instead.
      if (!l.empty()) label = std::move(l);
    }
    const char first = target.empty() ? '\0' : target.front();
    if (first == '!') {
      if (label) {
        out += *label;
      } else {
        const std::string_view word = target.substr(1);
        out += '@';
        // Only the part before "^" is shown: "!subteam^S1" gives "@subteam". Without a "^", find
        // gives npos and the whole word is kept.
        out += word.substr(0, word.find('^'));
      }
    } else if (first == '#') {
      out += '#';
      out += label ? std::string_view(*label) : target.substr(1);
    } else if (first == '@') {
      out += '@';
      if (label) {
        // Leading "@" signs are dropped because one was just written. A label of nothing but "@"
        // gives npos, which min brings down to the size, so substr yields an empty view and does
        // not throw.
        out += std::string_view(*label).substr(std::min(label->find_first_not_of('@'), label->size()));
      } else {
        const std::string_view id = target.substr(1);
        auto known = names.find(id);
        out += known != names.end() ? std::string_view(known->second) : id;
      }
    } else {
      const std::string url = slack_unescape(target);
      // The label is left out when it only repeats the address, with or without its "mailto:"
      // prefix.
      if (label && *label != url && "mailto:" + *label != url) {
        out += *label + " (" + url + ")";
      } else {
        out += url;
      }
    }
  }
  for (const auto& file : message.files) {
    std::string_view shown;
    if (file.title && !trim_white_space(*file.title).empty()) {
      shown = trim_white_space(*file.title);
    } else if (file.name && !trim_white_space(*file.name).empty()) {
      shown = trim_white_space(*file.name);
    } else {
      continue;
    }
    if (!out.empty()) out += '\n';
    out += "[file: ";
    out += shown;
    out += ']';
  }
  return out;
}

// For a bot message the profile's name wins, then the username. Otherwise the user id decides,
// through the map, and the username counts only when there is no user id.
std::string slack_message_author(const WireMessage& message, const SlackUserNames& names) {
  const auto username = [&]() -> std::string_view {
    return message.username ? trim_white_space(*message.username) : std::string_view{};
  };
  if (message.bot_id) {
    if (message.bot_profile_name && !trim_white_space(*message.bot_profile_name).empty()) {
      return std::string(trim_white_space(*message.bot_profile_name));
    }
    if (!username().empty()) return std::string(username());
  }
  if (!message.user) return username().empty() ? "Slack" : std::string(username());
  auto known = names.find(*message.user);
  return known != names.end() ? known->second : *message.user;
}

std::string slack_thread_title(const std::vector<WireMessage>& messages, const SlackUserNames& names) {
  if (messages.empty()) return "Slack thread";
  const std::string rendered = slack_render_text(messages.front(), names);
  std::string title;
  for (auto line : split(rendered, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) continue;
    title = join_words(line);
    break;
  }
  if (title.empty()) title = "Message from " + slack_message_author(messages.front(), names);
  auto [head, longer] = first_chars(title, slack_title_max_chars);
  if (!longer) return title;
  // 79 characters and the ellipsis make 80. Trimming first keeps a space from standing before the
  // ellipsis.
  return std::string(trim_end(first_chars(title, slack_title_max_chars - 1).first)) + "\xE2\x80\xA6";
}

std::string slack_utc_minute(std::int64_t seconds) {
  // Days from civil, inverted (Howard Hinnant's algorithm), with floor division.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so -1 gives day 0 and rest -1; this turns it into day -1 and
  // rest 86399, which is 1969-12-31 23:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // Days are counted from 0000-03-01, so that a leap day ends its year. For 0 seconds: era 4, doe
  // 135080, yoe 369, doy 306, mp 10, hence day 1, month 1, and year 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The sign is put on after the padding, so year -5 reads "-0005".
  std::string y = std::to_string(year < 0 ? -year : year);
  if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
  if (year < 0) y.insert(0, 1, '-');
  return y + "-" + two(month) + "-" + two(day) + " " + two(rest / 3600) + ":" + two(rest % 3600 / 60) + " UTC";
}

std::string slack_thread_text(std::string_view link, std::string_view host, std::string_view channel_label,
                              const std::vector<WireMessage>& messages, const SlackUserNames& names) {
  const std::size_t n = messages.size();
  std::string out = "Slack thread in " + std::string(channel_label) + " (" + std::string(host) + "), " +
                    std::to_string(n) + (n == 1 ? " message" : " messages") + "\n" + std::string(link) + "\n";
  for (std::size_t i = 0; i < n; ++i) {
    const WireMessage& m = messages[i];
    const auto seconds = static_cast<std::int64_t>(slack_ts_seconds(m.ts).first);
    const std::string paragraph = "\n" + slack_message_author(m, names) + ", " + slack_utc_minute(seconds) + ":\n" +
                                  slack_render_text(m, names) + "\n";
    const std::size_t remaining = n - i - 1;
    // A paragraph is taken only if the trailer for the messages after it would still fit.
    const std::size_t reserve = remaining > 0 ? trailer(remaining).size() : 0;
    if (out.size() + paragraph.size() + reserve <= slack_text_max_bytes) {
      out += paragraph;
      continue;
    }
    // This trailer has the length reserved when the previous paragraph was taken, so it stays
    // within the limit.
    if (i > 0) {
      out += trailer(n - i);
      break;
    }
    // Reached only when the first message is too long by itself; it is cut rather than dropped.
    // The 4 bytes are the ellipsis (3) and its newline.
    const std::size_t needed = out.size() + trailer(std::max<std::size_t>(remaining, 1)).size() + 4;
    // The comparison comes first because an unsigned subtraction would wrap to a huge room when a
    // long header has used up the limit.
    const std::size_t room = needed > slack_text_max_bytes ? 0 : slack_text_max_bytes - needed;
    std::string_view cut = paragraph;
    if (cut.size() > room) cut = truncate_utf8(cut, room);
    out += trim_end(cut);
    out += "\xE2\x80\xA6\n";
    if (remaining > 0) out += trailer(remaining);
    break;
  }
  out.resize(trim_end(out).size());
  return out;
}

}  // namespace palv::integrations
