/*
 * Turns an error reported by the page into a JSON event for the crash-report client.
 * report_webview_error first checks two process-wide flags, then webview_error_event cuts the
 * stack text into lines and passes them to parse_js_stack_line, keeping those that parse as
 * frames. Other lines are skipped, so an odd stack costs frames but not the event itself.
 */
#include "telemetry/page_errors.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "gw-telemetry/client.hpp"

namespace palv::telemetry {
namespace {

using Json = nlohmann::json;

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character, so a cut never falls inside one: two bytes
    // for 0xC3, three for 0xE2.
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::optional<std::uint64_t> read_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently: after
    // 1844674407370955161 a last digit 5 still fits UINT64_MAX, a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<JsFrame> parse_js_stack_line(std::string_view raw) {
  const std::string_view line = trim_white_space(raw);
  std::optional<std::string_view> name;
  std::string_view location;
  if (line.size() >= 3 && line.starts_with("at ")) {
    const std::string_view rest = line.substr(3);
    if (const auto open = rest.find(" ("); open != std::string_view::npos) {
      name = rest.substr(0, open);
      location = rest.substr(open + 2);
      while (!location.empty() && location.back() == ')') location.remove_suffix(1);
    } else {
      location = rest;
    }
  } else {
    const auto at = line.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    // With nothing before the '@' the name stays unset, and the event's frame then gets no
    // function member.
    if (at > 0) name = line.substr(0, at);
    location = line.substr(at + 1);
  }
  const auto last = location.rfind(':');
  // With the colon at index 0, last - 1 would wrap to npos and the next search would find that
  // same colon again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto middle = location.rfind(':', last - 1);
  if (middle == std::string_view::npos) return std::nullopt;
  auto lineno = read_number(location.substr(middle + 1, last - middle - 1));
  auto colno = read_number(location.substr(last + 1));
  if (!lineno || !colno) return std::nullopt;
  JsFrame frame;
  if (name) frame.function = first_chars(*name, max_function_chars);
  frame.filename = std::string(location.substr(0, middle));
  frame.lineno = *lineno;
  frame.colno = *colno;
  return frame;
}

Json webview_error_event(std::string_view name, std::string_view message,
                         const std::optional<std::string>& stack, bool handled) {
  std::vector<JsFrame> frames;
  if (stack) {
    std::string_view rest = *stack;
    // Counts lines looked at, not frames found, so a long text without frames also ends after
    // max_stack_lines.
    for (std::size_t looked = 0; !rest.empty() && looked < max_stack_lines; ++looked) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto frame = parse_js_stack_line(line)) frames.push_back(std::move(*frame));
    }
    // JavaScript engines list the innermost call first; the event gets the outermost first and the
    // failing call last.
    std::reverse(frames.begin(), frames.end());
  }
  Json exception;
  exception["type"] = name.empty() ? std::string("Error") : first_chars(name, max_type_chars);
  exception["value"] = std::string(message);
  exception["mechanism"] = {{"type", "webview"}, {"handled", handled}};
  if (!frames.empty()) {
    Json list = Json::array();
    for (const auto& f : frames) {
      Json frame;
      if (f.function) frame["function"] = *f.function;
      frame["filename"] = f.filename;
      frame["lineno"] = f.lineno;
      frame["colno"] = f.colno;
      frame["in_app"] = true;
      list.push_back(std::move(frame));
    }
    exception["stacktrace"] = {{"frames", std::move(list)}};
  }
  Json event;
  event["level"] = "error";
  event["platform"] = "javascript";
  event["tags"] = {{"surface", "webview"}};
  event["exception"] = {{"values", Json::array({std::move(exception)})}};
  return event;
}

void report_webview_error(std::string_view name, std::string_view message,
                          const std::optional<std::string>& stack, bool handled) {
  // update_telemetry_settings writes the second flag, so a consent change applies from the next
  // report on.
  if (!gw_telemetry::crash_reporter_on_flag().load() ||
      !gw_telemetry::crash_reports_enabled_flag().load()) {
    return;
  }
  gw_telemetry::capture_event(webview_error_event(name, message, stack, handled));
}

}  // namespace palv::telemetry
