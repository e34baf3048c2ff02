/*
 * Sends log records through one process-wide Dispatcher to the installed console output and to the
 * registered in-memory captures, each under a filter by target and level. log_event checks whether
 * anyone wants the record, builds it and hands it to the dispatcher; text logged through spdlog
 * directly enters by BridgeSink and joins the same path. The dispatcher's shared mutex guards the
 * filter, the output and the capture list, while each capture's own mutex guards its records. An
 * atomic holding the most verbose level in force lets unwanted calls return without locking.
 */
#include "core/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/text.hpp"

namespace palv {

// The dispatcher holds a plain pointer to this, so it has to be removed there before it is
// destroyed. The mutex guards records only; own_filter is set before registration and not changed
// afterwards.
struct LogCapture::State {
  std::optional<LogFilter> own_filter;  // none: follow the process-wide filter
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<LogRecord> records;
};

namespace {

constexpr std::string_view extra_target_chars = "_-:.";
constexpr const char* install_failure = "Unable to install global subscriber";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Ignores ASCII case and accepts just the names log_level_name gives: "WARN" is a level, "warning"
// is not.
std::optional<LogLevel> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (LogLevel level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn,
                         LogLevel::error, LogLevel::off}) {
    if (lower == log_level_name(level)) return level;
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         extra_target_chars.find(c) != std::string_view::npos;
}

// `directive` covers `target` when it is the target itself or a leading run of its segments.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // After the common start the target must end or go on with a separator: "net" covers "net::tcp"
  // and "net.tcp" but not "network".
  const std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::") || rest.starts_with('.');
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::off: break;
  }
  return spdlog::level::off;
}

// LogLevel has nothing above error, so critical folds into it.
LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::trace;
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return LogLevel::error;
    default: return LogLevel::off;
  }
}

// Quotes a value that would otherwise be ambiguous in a line, and escapes control characters
// so that outside text cannot forge a line of its own.
void append_value(std::string& out, std::string_view value) {
  // An empty value is not plain and shows as name="". The cast matters where char is signed: bytes
  // of non-ASCII text would be negative there, fall below 0x20 and be escaped.
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == ' ' || c == '"' || c == '=' || c == '\\';
  });
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          // Two digits in every case, so byte 0x1B is written as \x1b.
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The level as a fixed-width upper-case word ("ERROR", " WARN", " INFO", ...).
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace: word = "TRACE"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::info: word = " INFO"; break;
      case spdlog::level::warn: word = " WARN"; break;
      default: word = "ERROR"; break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelWord>();
  }
};

// Declared ahead because BridgeSink needs it before Dispatcher is defined.
void dispatch(LogRecord record) noexcept;

// spdlog's default logger writes into this sink once logging is installed, so that code
// logging through spdlog directly passes the same filter and reaches the same output.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The message holds views into the caller's buffers, so name and text are copied into the
  // record. The null mutex of the base class suffices because the sink keeps no state and the
  // dispatcher does its own locking.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogRecord record;
    record.level = from_spdlog(msg.level);
    // The bridge logger that install() creates has an empty name, so its records get the target
    // "spdlog"; a named logger sharing this sink would keep its name as the target.
    record.target = msg.logger_name.size() == 0
                        ? std::string("spdlog")
                        : std::string(msg.logger_name.data(), msg.logger_name.size());
    record.message.assign(msg.payload.data(), msg.payload.size());
    if (!log_enabled(record.level, record.target)) return;
    dispatch(std::move(record));
  }
  void flush_() override {}
};

// Writers hold mutex_ shared and may run side by side; install, add and remove hold it
// exclusively. Where both locks are needed, mutex_ is taken before a capture's mutex.
class Dispatcher {
 public:
  bool enabled(LogLevel level, std::string_view target) const noexcept {
    // Lower numbers are more verbose, so a level below most_verbose_ would be refused by every
    // filter in use. Relaxed order is enough because the value is only a shortcut: the filters
    // under the lock decide.
    if (level == LogLevel::off ||
        static_cast<int>(level) < most_verbose_.load(std::memory_order_relaxed)) {
      return false;
    }
    std::shared_lock lock(mutex_);
    // Until install() sets output_, the process-wide filter admits nothing for the console, though
    // captures without a filter of their own follow it.
    if (output_ && filter_.enabled(level, target)) return true;
    for (const auto& capture : captures_) {
      const LogFilter& filter = capture->own_filter ? *capture->own_filter : filter_;
      if (filter.enabled(level, target)) return true;
    }
    return false;
  }

  void write(LogRecord record) noexcept {
    try {
      std::shared_lock lock(mutex_);
      if (output_ && filter_.enabled(record.level, record.target)) {
        // Target "net", message "connected" and a field host with the value "a b" give: net:
        // connected host="a b".
        std::string line = record.target;
        line += ": ";
        line += record.message;
        for (const auto& [name, value] : record.fields) {
          line += ' ';
          line += name;
          line += '=';
          append_value(line, value);
        }
        // The line goes in as finished text, not as a format string, so braces in it are printed
        // as they stand.
        output_->log(spdlog::source_loc{record.location.file_name(),
                                        static_cast<int>(record.location.line()),
                                        record.location.function_name()},
                     to_spdlog(record.level), spdlog::string_view_t(line.data(), line.size()));
      }
      for (const auto& capture : captures_) {
        const LogFilter& filter = capture->own_filter ? *capture->own_filter : filter_;
        if (!filter.enabled(record.level, record.target)) continue;
        {
          // Other writers may be here too, since mutex_ is only shared. The inner scope frees this
          // lock before the notification, so a woken waiter can take it at once.
          std::lock_guard records_lock(capture->mutex);
          capture->records.push_back(record);
        }
        capture->arrived.notify_all();
      }
    } catch (...) {
      // Logging never takes the caller down; a record that cannot be written is dropped.
    }
  }

  Status install(LoggingOptions options) {
    std::unique_lock lock(mutex_);
    // spdlog's initial default logger has an empty name, so a missing or named one means other
    // code has set up logging already. The bridge is nameless as well, which is why a second
    // install has to be caught by output_.
    if (output_ || spdlog::default_logger_raw() == nullptr ||
        !spdlog::default_logger_raw()->name().empty()) {
      return err(install_failure);
    }
    try {
      auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
          options.output,
          options.colour ? spdlog::color_mode::always : spdlog::color_mode::never);
      auto formatter = std::make_unique<spdlog::pattern_formatter>(
          spdlog::pattern_time_type::utc, std::string("\n"));
      // The custom flag must be known before set_pattern compiles the pattern that uses it. %^ and
      // %$ enclose the level word alone, so only that is coloured.
      formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
      sink->set_formatter(std::move(formatter));
      auto output = std::make_shared<spdlog::logger>("palvenor", std::move(sink));
      // A new spdlog logger starts at info and would drop debug and trace records that the filter
      // has let through. Flushing from trace upwards writes each line out at once.
      output->set_level(spdlog::level::trace);
      output->flush_on(spdlog::level::trace);

      auto bridge = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
      // Direct spdlog calls more verbose than everything in the process-wide filter stop at this
      // level; BridgeSink checks the others by target.
      bridge->set_level(to_spdlog(options.filter.max_level()));
      spdlog::set_default_logger(std::move(bridge));

      // Assigned last, so an exception while the loggers are being built leaves the dispatcher as
      // it was. The bridge level above also needs the filter before it is moved away.
      filter_ = std::move(options.filter);
      output_ = std::move(output);
    } catch (const std::exception&) {
      return err(install_failure);
    }
    // most_verbose_ starts at off; without this update enabled() would go on refusing records for
    // the new output.
    update_most_verbose_locked();
    return {};
  }

  void add(LogCapture::State* capture) {
    std::unique_lock lock(mutex_);
    captures_.push_back(capture);
    update_most_verbose_locked();
  }

  // The exclusive lock waits for running writes to finish, so after the return no writer still
  // uses the capture and its State may be freed.
  void remove(LogCapture::State* capture) {
    std::unique_lock lock(mutex_);
    std::erase(captures_, capture);
    update_most_verbose_locked();
  }

 private:
  // Call with mutex_ held exclusively, after every change to the output, the filter or the
  // captures. An output at info and a capture at trace give trace; with neither, the result stays
  // off and enabled() refuses every level.
  void update_most_verbose_locked() {
    int most = static_cast<int>(LogLevel::off);
    if (output_) most = std::min(most, static_cast<int>(filter_.max_level()));
    for (const auto& capture : captures_) {
      const LogFilter& filter = capture->own_filter ? *capture->own_filter : filter_;
      most = std::min(most, static_cast<int>(filter.max_level()));
    }
    most_verbose_.store(most, std::memory_order_relaxed);
  }

  mutable std::shared_mutex mutex_;
  LogFilter filter_ = LogFilter::default_filter();
  // Null until install() succeeds, and so also the sign that logging is installed.
  std::shared_ptr<spdlog::logger> output_;
  // Not owned: each LogCapture adds its State on construction and takes it out in its destructor.
  std::vector<LogCapture::State*> captures_;
  std::atomic<int> most_verbose_{static_cast<int>(LogLevel::off)};
};

// Never destroyed: threads may still log while the process exits.
Dispatcher& dispatcher() {
  static Dispatcher* instance = new Dispatcher();
  return *instance;
}

void dispatch(LogRecord record) noexcept { dispatcher().write(std::move(record)); }

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    case LogLevel::off: break;
  }
  return "off";
}

// Reads comma-separated directives, either a bare level for the fallback or target=level. In
// "info,net=debug" net gets debug and everything else info. Of several bare levels the last wins,
// and one bad directive fails the whole text.
Result<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  std::vector<TargetDirective> targets;
  std::size_t start = 0;
  // The bound is inclusive so that an empty last piece is still visited and skipped; after the
  // last piece, start is size + 1 and the loop ends.
  while (start <= directives.size()) {
    std::size_t end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    const std::string_view directive = trim(directives.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;  // "info," and ",," hold empty directives: skipped

    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(directive);
      if (!level) return err("unknown log level \"" + std::string(directive) + "\"");
      filter.fallback_ = *level;
      continue;
    }
    const std::string_view target = trim(directive.substr(0, eq));
    const std::string_view level_text = trim(directive.substr(eq + 1));
    if (target.empty() || !std::all_of(target.begin(), target.end(), is_target_char)) {
      return err("bad log target in \"" + std::string(directive) + "\"");
    }
    const auto level = parse_level(level_text);
    if (!level) return err("unknown log level in \"" + std::string(directive) + "\"");
    targets.push_back({std::string(target), *level});
  }
  // Longest target first; for equal lengths the later directive first, so that it wins.
  std::reverse(targets.begin(), targets.end());
  // From "net=info,net::tcp=debug,net=warn" this makes net::tcp=debug, net=warn, net=info, and
  // enabled() takes the first that covers. The sort has to be stable, or the two net entries could
  // change places.
  std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
    return a.target.size() > b.target.size();
  });
  filter.targets_ = std::move(targets);
  return filter;
}

// Parsed on first use, then copied for each caller. default_log_directives has to parse, as there
// is nothing further to fall back on.
LogFilter LogFilter::default_filter() {
  static const LogFilter filter = LogFilter::parse(default_log_directives).value();
  return filter;
}

// Reports no error: one bad directive discards the good ones beside it and gives the default
// filter.
LogFilter LogFilter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  const std::string_view text(value);
  // Blank text needs its own test because parse() accepts it as a filter without directives.
  if (trim(text).empty() || !is_valid_utf8(text)) return default_filter();
  auto parsed = parse(text);
  if (!parsed) return default_filter();
  return std::move(parsed).value();
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const noexcept {
  if (level == LogLevel::off) return false;
  // The longest covering directive replaces the fallback in either direction: under
  // "info,net=error" a warn from net::tcp is refused, while other targets still log theirs.
  LogLevel limit = fallback_;
  for (const auto& directive : targets_) {
    if (covers(directive.target, target)) {
      limit = directive.level;
      break;
    }
  }
  return limit != LogLevel::off && static_cast<int>(level) >= static_cast<int>(limit);
}

// The lowest number among fallback and directives, so "warn,net=debug" gives debug. It is a bound
// for quick refusal; whether a given target passes is for enabled() to say.
LogLevel LogFilter::max_level() const noexcept {
  int most = static_cast<int>(fallback_);
  for (const auto& directive : targets_) most = std::min(most, static_cast<int>(directive.level));
  return static_cast<LogLevel>(most);
}

LogField::LogField(std::string_view field_name, double number)
    : name(field_name), value(fmt::format("{}", number)) {}

// The first field wins when a name is repeated. The value is a copy and may outlive the record.
std::optional<std::string> LogRecord::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool log_enabled(LogLevel level, std::string_view target) noexcept {
  return dispatcher().enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields, std::source_location location) noexcept {
  // Spares building the record when nobody wants it. write() asks again for each destination,
  // since a record one capture wants may not be meant for the console.
  if (!log_enabled(level, target)) return;
  try {
    LogRecord record;
    record.level = level;
    record.target = target;
    record.message = message;
    record.location = location;
    record.fields.reserve(fields.size());
    for (const auto& field : fields) record.fields.emplace_back(field.name, field.value);
    dispatcher().write(std::move(record));
  } catch (...) {
    // Out of memory while building the record: the event is dropped.
  }
}

LoggingOptions logging_options_from_env() {
  LoggingOptions options;
  options.filter = LogFilter::from_env_value(std::getenv(log_filter_variable));
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves colour on.
  options.colour = no_color == nullptr || *no_color == '\0';
  options.output = stdout;
  return options;
}

Status install_logging(LoggingOptions options) {
  return dispatcher().install(std::move(options));
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) { dispatcher().add(state_.get()); }

LogCapture::LogCapture(LogFilter filter) : state_(std::make_shared<State>()) {
  // Set before add(), because another thread may read own_filter as soon as the capture is
  // registered.
  state_->own_filter = std::move(filter);
  dispatcher().add(state_.get());
}

LogCapture::~LogCapture() { dispatcher().remove(state_.get()); }

// Returns a copy taken under the lock, so the caller can go through it while other threads keep
// logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::optional<LogRecord> LogCapture::find(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& record : state_->records) {
    if (record.message == message) return record;
  }
  return std::nullopt;
}

std::optional<LogRecord> LogCapture::wait_for(std::string_view message,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  std::optional<LogRecord> found;
  // The condition is tested before the first wait, so a record captured earlier is found at once.
  // The lock is released while waiting, which lets write() add records. On a timeout found stays
  // empty.
  state_->arrived.wait_for(lock, timeout, [&] {
    for (const auto& record : state_->records) {
      if (record.message == message) {
        // Copied while the lock is held, since a later push_back may move the records.
        found = record;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace palv
