#pragma once
// Errors of the web page as crash-report events: the page's error name, message and stack
// text become one "javascript" event with parsed frames, handed to the crash-report client
// (which checks consent again and scrubs it). Dropped at once when the client does not run or
// the user has switched crash reports off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace palv::telemetry {

// Stack lines looked at, and the lengths (in characters) names and types are cut to.
inline constexpr std::size_t max_stack_lines = 50;
inline constexpr std::size_t max_function_chars = 120;
inline constexpr std::size_t max_type_chars = 80;

struct JsFrame {
  std::optional<std::string> function;
  std::string filename;
  std::uint64_t lineno = 0;
  std::uint64_t colno = 0;

  friend bool operator==(const JsFrame&, const JsFrame&) = default;
};

// One line of a JavaScript stack in the "at name (file:line:col)" or "name@file:line:col"
// form; nothing for any other line.
std::optional<JsFrame> parse_js_stack_line(std::string_view line);

// The event a report becomes (before the client completes it).
nlohmann::json webview_error_event(std::string_view name, std::string_view message,
                                   const std::optional<std::string>& stack, bool handled);
void report_webview_error(std::string_view name, std::string_view message,
                          const std::optional<std::string>& stack, bool handled);

}  // namespace palv::telemetry
