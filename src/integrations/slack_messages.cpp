/*
 * Turns Slack's links and JSON into plain records: a message link into host, channel and
 * timestamps, and reply pages into messages sorted by time without repeats.
 * SlackMessageCollector::add_page passes each element to read_wire_message and leaves out what
 * can't be read; take then sorts and hands over the list. parse_slack_messages runs both steps
 * over pages already at hand. Two further functions reduce a workspace address to its name and
 * pick the name to show for a user.
 */
#include "integrations/slack_messages.hpp"

#include <algorithm>
#include <limits>

#include "core/json.hpp"
#include "core/text.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_reply_json.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// An optional text member: absent or null give nothing; `bad` is set for another type.
std::optional<std::string> optional_text(const Json& object, const char* key, bool& bad) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A text member that defaults to empty when absent; null or another type is `bad`.
std::string defaulted_text(const Json& object, const char* key, bool& bad) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) {
    bad = true;
    return {};
  }
  return it->get<std::string>();
}

// Text that isn't a number, or one too large for 64 bits, gives 0, so a malformed timestamp sorts
// early and doesn't fail the message.
std::uint64_t read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// Decodes only the escaped dot, in either case: "1700000000%2E000100" becomes "1700000000.000100".
std::string decode_thread_ts(std::string_view value) {
  return replace_all(replace_all(std::string(value), "%2E", "."), "%2e", ".");
}

std::optional<SlackLink> parse_slack_link(std::string_view link) {
  std::string_view r = trim_white_space(link);
  if (!r.starts_with("https://")) return std::nullopt;
  r.remove_prefix(8);
  // The fragment goes first, so a "?" after the "#" isn't taken for the start of a query.
  if (auto hash = r.find('#'); hash != std::string_view::npos) r = r.substr(0, hash);
  std::string_view query;
  if (auto q = r.find('?'); q != std::string_view::npos) {
    query = r.substr(q + 1);
    r = r.substr(0, q);
  }
  const auto slash = r.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  SlackLink out;
  out.host = ascii_lower(r.substr(0, slash));
  std::string_view path = r.substr(slash + 1);
  const std::string suffix = "." + std::string(slack_domain);
  // The suffix starts with a dot, so neither the bare domain nor a host that merely ends in the
  // same letters passes.
  if (!std::string_view(out.host).ends_with(suffix)) return std::nullopt;
  std::string_view w = std::string_view(out.host).substr(0, out.host.size() - suffix.size());
  if (w.ends_with(".enterprise")) {
    // 11 is the length of ".enterprise".
    w.remove_suffix(11);
    out.enterprise = true;
  }
  // A dot isn't allowed here, so a host with a further subdomain, such as "a.b" before the suffix,
  // is refused.
  if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; })) {
    return std::nullopt;
  }
  out.workspace = std::string(w);
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto segments = split(path, '/');
  if (segments.size() != 3 || segments[0] != "archives") return std::nullopt;
  const auto channel = segments[1];
  if (channel.empty() ||
      !std::all_of(channel.begin(), channel.end(), [](char c) { return is_alpha(c) || is_digit(c); })) {
    return std::nullopt;
  }
  const auto message = segments[2];
  if (message.size() != 17 || message[0] != 'p' || !all_digits(message.substr(1))) return std::nullopt;
  out.channel = ascii_upper(channel);
  // The link drops the dot between ten digits of seconds and six of fraction: "p1700000000123456"
  // gives "1700000000.123456".
  out.ts = std::string(message.substr(1, 10)) + "." + std::string(message.substr(11, 6));
  // Only the first thread_ts counts. A malformed value leaves the field unset but the link is
  // still accepted, and read_thread then uses the message's own timestamp.
  for (auto piece : split(query, '&')) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != "thread_ts") continue;
    std::string value = decode_thread_ts(piece.substr(eq + 1));
    const auto dot = value.find('.');
    if (dot != std::string::npos && all_digits(std::string_view(value).substr(0, dot)) &&
        all_digits(std::string_view(value).substr(dot + 1))) {
      out.thread_ts = std::move(value);
    }
    break;
  }
  return out;
}

// More lenient than parse_slack_link: a host without the Slack suffix comes back whole. The result
// is lower-cased like a link's workspace, so read_thread can compare the two directly.
std::string slack_workspace_of_url(std::string_view address) {
  std::string_view a = trim_white_space(address);
  while (a.starts_with("https://")) a.remove_prefix(8);
  while (a.starts_with("http://")) a.remove_prefix(7);
  a = a.substr(0, a.find('/'));
  if (a.empty()) return {};
  std::string host = ascii_lower(a);
  const std::string suffix = "." + std::string(slack_domain);
  if (std::string_view(host).ends_with(suffix)) host.resize(host.size() - suffix.size());
  if (std::string_view(host).ends_with(".enterprise")) host.resize(host.size() - 11);
  return host;
}

// Members that are absent take their defaults, but a single one of the wrong type discards the
// whole message. `bad` gathers such finds and is tested once at the end. A null is accepted for
// "user" but not for "ts" or "text".
std::optional<WireMessage> read_wire_message(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // A key of a record given twice makes the record, and so the message, unreadable.
  if (has_repeated_key(value, {"ts", "text", "user", "bot_id", "username", "bot_profile", "user_profile", "files"})) {
    return std::nullopt;
  }
  bool bad = false;
  WireMessage m;
  m.ts = defaulted_text(value, "ts", bad);
  m.user = optional_text(value, "user", bad);
  m.bot_id = optional_text(value, "bot_id", bad);
  m.username = optional_text(value, "username", bad);
  m.text = defaulted_text(value, "text", bad);
  if (auto it = value.find("bot_profile"); it != value.end() && !it->is_null()) {
    if (!it->is_object() || has_repeated_key(*it, {"name"})) return std::nullopt;
    m.bot_profile_name = defaulted_text(*it, "name", bad);
  }
  if (auto it = value.find("user_profile"); it != value.end() && !it->is_null()) {
    if (!it->is_object() || has_repeated_key(*it, {"real_name", "display_name"})) return std::nullopt;
    WireProfile p;
    p.real_name = defaulted_text(*it, "real_name", bad);
    p.display_name = defaulted_text(*it, "display_name", bad);
    m.user_profile = std::move(p);
  }
  // Unlike the two profiles, "files" may be absent but not null.
  if (auto it = value.find("files"); it != value.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& f : *it) {
      if (!f.is_object() || has_repeated_key(f, {"name", "title"})) return std::nullopt;
      WireFile file;
      file.name = optional_text(f, "name", bad);
      file.title = optional_text(f, "title", bad);
      m.files.push_back(std::move(file));
    }
  }
  if (bad) return std::nullopt;
  return m;
}

void SlackMessageCollector::add_page(const Json& page) {
  if (!page.is_object()) return;
  auto messages = page.find("messages");
  if (messages == page.end() || !messages->is_array()) return;
  for (const auto& element : *messages) {
    auto m = read_wire_message(element);
    // The timestamp serves as the message's identity: one that comes again on a later page is
    // dropped and the first copy kept. Messages without a timestamp all share the empty one, so
    // only the first of them stays.
    if (!m || !seen_.emplace(m->ts).second) continue;
    messages_.push_back(std::move(*m));
  }
}

std::vector<WireMessage> SlackMessageCollector::take() && {
  // Compares numbers, not text: "999.5" comes before "1000.1", which a string comparison would
  // reverse. The stable sort keeps equal times in order of arrival.
  std::stable_sort(messages_.begin(), messages_.end(), [](const WireMessage& a, const WireMessage& b) {
    return slack_ts_seconds(a.ts) < slack_ts_seconds(b.ts);
  });
  seen_.clear();
  return std::move(messages_);
}

std::vector<WireMessage> parse_slack_messages(const std::vector<Json>& pages) {
  SlackMessageCollector collected;
  for (const auto& page : pages) collected.add_page(page);
  return std::move(collected).take();
}

// The fraction is read as a whole number: "1700000000.000100" gives {1700000000, 100}. Pairs
// therefore order correctly when their fractions have the same number of digits.
std::pair<std::uint64_t, std::uint64_t> slack_ts_seconds(std::string_view ts) {
  const auto dot = ts.find('.');
  if (dot == std::string_view::npos) return {read_u64(ts), 0};
  return {read_u64(ts.substr(0, dot)), read_u64(ts.substr(dot + 1))};
}

std::optional<std::string> slack_profile_name(const Json& user) {
  // The first name that isn't blank wins, so a real name of only spaces falls through to the next
  // place.
  for (const char* pointer : {"/profile/real_name", "/real_name", "/profile/display_name", "/name"}) {
    const std::string* v = text_at(user, pointer);
    if (v == nullptr) continue;
    const std::string_view trimmed = trim_white_space(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace palv::integrations
