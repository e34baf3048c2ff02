#pragma once
// Structured logging. An event has a level, a target (the module that writes it, such as
// "account" or "p2p::relay"), a fixed message, named fields and its source location. Events
// pass a per-target level filter and are written as text lines to standard output.
//
// Filter directives, as read from PALVENOR_LOG: a comma-separated list in which each directive
// is either a level alone or `target=level`; levels are trace, debug, info, warn, error and off
// in any letter case, and white space around a directive or its parts is ignored.
//  - A target directive covers the target itself and every target below it: `p2p` covers
//    `p2p`, `p2p::relay` and `p2p.relay`, but not `p2pool`. Among the directives that cover a
//    target the one with the longest target wins; among equal targets the last one.
//  - A level alone sets the level of every target no target directive covers (the last one
//    wins). Without one, such targets are off: "account=debug" shows only the account's events.
//  - Target names hold ASCII letters, digits and `_`, `-`, `:`, `.`. Anything else (an unknown
//    level, an empty target, a directive with two `=`) makes the whole list unparsable.
// Unset, empty, not valid UTF-8 or unparsable: the default "info,p2p=error" applies, silently.
//
// Events are cheap when filtered out: the PALV_* macros test the filter before any field is
// formatted. Field values are written as given, so callers must never pass a token, a key, a
// password or a message body as a field (or in the message): log that a secret exists, not
// what it is.

#include <chrono>
#include <concepts>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace palv {

enum class LogLevel : int { trace = 0, debug, info, warn, error, off };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view log_level_name(LogLevel level) noexcept;

// The environment variable that holds the filter directives.
inline constexpr const char* log_filter_variable = "PALVENOR_LOG";
// The directives used when the variable gives none.
inline constexpr std::string_view default_log_directives = "info,p2p=error";

// A parsed directive list. Immutable once built; copies are independent.
class LogFilter {
 public:
  // Everything off.
  LogFilter() = default;

  // Parses a directive list (syntax above). Errors name the offending directive.
  static Result<LogFilter> parse(std::string_view directives);
  // The default directives: info, with the peer-to-peer library ("p2p" and below) at error.
  static LogFilter default_filter();
  // The filter for a raw value of PALVENOR_LOG: nullptr (unset), empty, invalid UTF-8 or
  // unparsable text gives the default filter.
  static LogFilter from_env_value(const char* value);

  bool enabled(LogLevel level, std::string_view target) const noexcept;
  // The most verbose level that any target can reach (off when nothing is enabled).
  LogLevel max_level() const noexcept;

 private:
  struct TargetDirective {
    std::string target;
    LogLevel level;
  };
  LogLevel fallback_ = LogLevel::off;
  std::vector<TargetDirective> targets_;  // longest target first; later directives first
};

// One named field of an event. The value is formatted when the field is built, which the
// PALV_* macros only do once the event has passed the filter.
struct LogField {
  std::string_view name;  // a literal: the field's name outlives the event
  std::string value;

  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  LogField(std::string_view field_name, const S& text)
      : name(field_name), value(std::string_view(text)) {}
  LogField(std::string_view field_name, bool flag)
      : name(field_name), value(flag ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  LogField(std::string_view field_name, T number)
      : name(field_name), value(std::to_string(number)) {}
  LogField(std::string_view field_name, double number);
  LogField(std::string_view field_name, const std::filesystem::path& file)
      : name(field_name), value(file.string()) {}
  template <typename Rep, typename Period>
  LogField(std::string_view field_name, std::chrono::duration<Rep, Period> d)
      : LogField(field_name,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(d).count())) {}
};

// An event as a capture receives it.
struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string target{};
  std::string message{};
  std::vector<std::pair<std::string, std::string>> fields{};  // in the order given
  std::source_location location{};

  // The value of the first field with this name.
  std::optional<std::string> field(std::string_view name) const;
};

// True when an event of this level and target would be written or captured. Lock-free when
// the level is below everything any consumer wants.
bool log_enabled(LogLevel level, std::string_view target) noexcept;

// Writes one event (after checking the filter). Never throws.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {},
               std::source_location location = std::source_location::current()) noexcept;

struct LoggingOptions {
  LogFilter filter = LogFilter::default_filter();
  bool colour = true;         // ANSI colour escapes in the output
  std::FILE* output = stdout;  // not owned; must stay open for the life of the process
};

// Options from the environment: the filter from PALVENOR_LOG, colour unless NO_COLOR is set
// to a non-empty value, output on standard output.
LoggingOptions logging_options_from_env();

// Installs the process-wide output with its filter, then routes spdlog's default logger (for
// code that logs through spdlog directly, with the logger's name as target) into it at the
// filter's most verbose level. Once per process: a second call, or a default spdlog logger
// that someone else already replaced, fails with "Unable to install global subscriber" and
// changes nothing.
Status install_logging(LoggingOptions options);

// Records events in memory, for tests. Any number may exist at once; each sees the events
// written while it lives, from any thread.
class LogCapture {
 public:
  // Records what the process-wide filter lets through (the default filter until
  // install_logging installs another).
  LogCapture();
  // Records what `filter` lets through, whatever the process-wide filter is.
  explicit LogCapture(LogFilter filter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The first record with this message.
  std::optional<LogRecord> find(std::string_view message) const;
  // Waits until a record with this message has arrived or the timeout has passed.
  std::optional<LogRecord> wait_for(std::string_view message,
                                    std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace palv

// PALV_INFO("account", "account: signed in from account.json");
// PALV_WARN("account", "relay key does not parse; making a new one", {"path", path});
// The fields are only built when the event passes the filter.
#define PALV_LOG(level, target, message, ...)                                            \
  do {                                                                                   \
    if (::palv::log_enabled((level), (target))) {                                        \
      ::palv::log_event((level), (target), (message), {__VA_ARGS__});                    \
    }                                                                                    \
  } while (false)
#define PALV_TRACE(target, message, ...) \
  PALV_LOG(::palv::LogLevel::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PALV_DEBUG(target, message, ...) \
  PALV_LOG(::palv::LogLevel::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PALV_INFO(target, message, ...) \
  PALV_LOG(::palv::LogLevel::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PALV_WARN(target, message, ...) \
  PALV_LOG(::palv::LogLevel::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PALV_ERROR(target, message, ...) \
  PALV_LOG(::palv::LogLevel::error, target, message __VA_OPT__(, ) __VA_ARGS__)
