/*
 * Exercises the log filter, the in-memory capture and the process-wide output from the outside,
 * through the same macros that callers use. The filter tests parse directive lists and ask the
 * result which level and target pairs pass. The capture tests install a LogCapture first, emit
 * events, then read back what its filter let through. Installation can succeed only once per
 * process, so those tests fork a child, let it log into a pipe and compare the collected text in
 * the parent.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using palv::LogCapture;
using palv::LogFilter;
using palv::LogLevel;

namespace {

// One question put to a parsed filter, with the answer expected from it.
struct Probe {
  LogLevel level;
  const char* target;
  bool enabled;
};

// A directive covers its own target and anything below it after a "::" or "." separator, not every
// name that shares its prefix. With "info,p2p=error", a warning for "p2p::relay" is dropped, while
// info for "p2pool" and "app::p2p" passes under the bare level. In the list with "a::b=trace", the
// target "a::bc" falls under "a=error", so its warning is off. Level names match in either case,
// blanks around names are trimmed and empty entries between commas are skipped.
TEST(LogFilterTest, DirectivesDecidePerTarget) {
  struct Case {
    const char* directives;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"info,p2p=error",
       {{LogLevel::info, "account", true},
        {LogLevel::debug, "account", false},
        {LogLevel::warn, "p2p", false},
        {LogLevel::error, "p2p", true},
        {LogLevel::warn, "p2p::relay", false},
        {LogLevel::warn, "p2p.relay", false},
        {LogLevel::info, "p2pool", true},
        {LogLevel::info, "app::p2p", true}}},
      // A level alone applies to the peer-to-peer library too: nothing keeps it at error.
      {"debug", {{LogLevel::debug, "p2p", true}, {LogLevel::trace, "account", false}}},
      // Targets without a directive are off when no level alone is given.
      {"account=debug",
       {{LogLevel::debug, "account", true},
        {LogLevel::debug, "account::file", true},
        {LogLevel::error, "gateway", false}}},
      // The longest covering target wins, wherever it stands in the list.
      {"a::b=trace,a=error,warn",
       {{LogLevel::trace, "a::b::c", true},
        {LogLevel::warn, "a", false},
        {LogLevel::warn, "a::bc", false},
        {LogLevel::warn, "z", true}}},
      // The later of two equal targets wins, and so does the later level alone.
      {"a=debug,a=error,trace,info",
       {{LogLevel::warn, "a", false}, {LogLevel::debug, "z", false}}},
      {" INFO , Gateway = Warn ,,",
       {{LogLevel::info, "x", true}, {LogLevel::info, "Gateway", false},
        {LogLevel::warn, "Gateway", true}}},
      {"off", {{LogLevel::error, "account", false}}},
      {"trace,p2p=off", {{LogLevel::error, "p2p", false}, {LogLevel::trace, "x", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    auto filter = LogFilter::parse(c.directives);
    // Must be fatal: the probes below dereference the result, which holds no filter when parsing
    // failed.
    ASSERT_TRUE(filter.ok()) << filter.error();
    for (const auto& p : c.probes) {
      SCOPED_TRACE(std::string(palv::log_level_name(p.level)) + " " + p.target);
      EXPECT_EQ(filter->enabled(p.level, p.target), p.enabled);
    }
  }
}

// The maximum is taken over the bare level and the per-target levels together:
// "warn,account=trace" gives trace although only one target asks for it. A filter with no
// directives reports off.
TEST(LogFilterTest, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(LogFilter::default_filter().max_level(), LogLevel::info);
  EXPECT_EQ(LogFilter::parse("warn,account=trace")->max_level(), LogLevel::trace);
  EXPECT_EQ(LogFilter::parse("account=off")->max_level(), LogLevel::off);
  EXPECT_EQ(LogFilter().max_level(), LogLevel::off);
}

// One bad entry rejects the whole list, so "info,trace2" fails even though its first entry is
// valid on its own.
TEST(LogFilterTest, BadDirectiveListsDoNotParse) {
  for (const char* text : {"verbose", "=info", "account=", "a b=info", "a=info=debug",
                           "account=loud", "p2p[span]=debug", "info,trace2"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LogFilter::parse(text).ok());
  }
}

// A null pointer stands for an unset variable. Any value that does not parse in full gives the
// default filter, with no partial result: "debug,account=loud" does not leave debug switched on.
TEST(LogFilterTest, EnvironmentValueFallsBackToTheDefaultSilently) {
  struct Case {
    const char* name;
    const char* value;
    bool is_default;
  };
  // The byte 0xff cannot occur in UTF-8. Without it the list would be valid, so the encoding alone
  // causes the fallback.
  const std::string invalid_utf8 = "info,account=debug\xff";
  // The bytes 0xc0 0xaf are a two-byte form of "/", which UTF-8 allows only as the single byte
  // 0x2f.
  const std::string overlong = "\xc0\xafinfo";
  // The table keeps raw pointers from c_str(), so both strings above must outlive it unchanged.
  const std::vector<Case> cases = {
      {"unset", nullptr, true},
      {"empty", "", true},
      {"blank", "  ", true},
      {"unparsable", "loud", true},
      {"half parsable", "debug,account=loud", true},
      {"invalid UTF-8", invalid_utf8.c_str(), true},
      {"overlong UTF-8", overlong.c_str(), true},
      {"valid", "debug", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogFilter filter = LogFilter::from_env_value(c.value);
    // The default shows info, hides debug, and keeps the peer-to-peer library at error.
    EXPECT_EQ(filter.enabled(LogLevel::debug, "account"), !c.is_default);
    // Tells the two outcomes apart a second time: the default holds p2p at error and drops this
    // warning, while the plain "debug" of the valid case lets it pass.
    EXPECT_EQ(filter.enabled(LogLevel::warn, "p2p"), !c.is_default);
    EXPECT_TRUE(filter.enabled(LogLevel::info, "account"));
  }
}

// Counts calls of counted(), which shows whether a macro evaluated its field arguments.
int built_fields = 0;
std::string counted(std::string value) {
  ++built_fields;
  return value;
}

TEST(LogCaptureTest, RecordsWhatTheDefaultFilterPassesWithFields) {
  // Has to exist before the events below, since it is what receives them.
  LogCapture capture;
  // The counter is global, so it is reset here to keep the count independent of earlier tests.
  built_fields = 0;
  // A call over two lines is placed on its first line by g++ and on its last by clang.
  const unsigned first_line = __LINE__ + 1;
  PALV_INFO("account", "account: signed in", {"host_id", counted("h1")}, {"attempts", 3},
            {"ok", true});
  const unsigned last_line = __LINE__ - 1;
  // Dropped because the default stops at info, so counted("h2") is not called. The relay warning
  // after it is dropped because p2p is held at error, which leaves "h1" as the only field built
  // through counted().
  PALV_DEBUG("account", "account: per request", {"host_id", counted("h2")});
  PALV_WARN("p2p::relay", "relay slow", {"err", counted("e")});
  PALV_ERROR("p2p", "relay lost");
  PALV_INFO("p2pool", "not the p2p library");

  // Events that the filter drops never build their fields.
  EXPECT_EQ(built_fields, 1);

  const auto records = capture.records();
  // Five events are emitted and two are dropped, which leaves account, p2p and p2pool in the order
  // they were written. The check is fatal because the lines below index into the list.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, LogLevel::info);
  EXPECT_EQ(records[0].target, "account");
  EXPECT_EQ(records[0].message, "account: signed in");
  EXPECT_EQ(records[0].field("host_id"), "h1");
  // Field values are read back as text, whatever type was logged: the integer 3 becomes "3" and
  // the boolean becomes "true".
  EXPECT_EQ(records[0].field("attempts"), "3");
  EXPECT_EQ(records[0].field("ok"), "true");
  EXPECT_EQ(records[0].field("missing"), std::nullopt);
  EXPECT_GE(records[0].location.line(), first_line);
  EXPECT_LE(records[0].location.line(), last_line);
  EXPECT_NE(std::string(records[0].location.file_name()).find("logging_test.cpp"),
            std::string::npos);
  EXPECT_EQ(records[1].message, "relay lost");
  EXPECT_EQ(records[2].target, "p2pool");
}

TEST(LogCaptureTest, OwnFilterAndLifetime) {
  {
    // Two captures live side by side and each applies its own filter, so the same trace event
    // reaches one and not the other.
    LogCapture verbose(LogFilter::parse("trace").value());
    LogCapture normal;
    PALV_TRACE("gateway", "frame parsed", {"method", "hello"});
    EXPECT_TRUE(verbose.find("frame parsed").has_value());
    EXPECT_FALSE(normal.find("frame parsed").has_value());
  }
  // With no capture left, nothing below info is wanted: the event is not even considered.
  EXPECT_FALSE(palv::log_enabled(LogLevel::trace, "gateway"));
}

TEST(LogCaptureTest, WaitForSeesEventsFromOtherThreads) {
  LogCapture capture;
  // The event may be written before or after the wait below begins; the test has to pass in both
  // orders.
  std::thread writer([] { PALV_INFO("hosts", "host connected", {"host_id", "local"}); });
  const auto record = capture.wait_for("host connected", std::chrono::seconds(5));
  // Joined before the fatal check: ASSERT returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->field("host_id"), "local");
  // A message that does not arrive gives an empty result once the timeout has passed.
  EXPECT_FALSE(capture.wait_for("never written", std::chrono::milliseconds(1)).has_value());
}

// Installing the process-wide output happens once per process, so each case runs in a child
// process that installs logging from its environment and writes into a pipe.
struct ChildRun {
  // Stays -1 when the pipe cannot be created, and is set to -1 when the child does not exit
  // normally, for instance when a signal ends it.
  int exit_code = -1;
  std::string output;
};

// Null for either argument removes the variable, which differs from setting it to an empty string.
// The parent returns all that the child wrote plus its exit code: 0 for success, 2 when installing
// failed, 3 when the second install was not refused with the expected error.
ChildRun run_logging_child(const char* filter, const char* no_color) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The environment must be settled before logging_options_from_env() reads it, and any value
    // inherited from the test runner has to go.
    if (filter) ::setenv("PALVENOR_LOG", filter, 1); else ::unsetenv("PALVENOR_LOG");
    if (no_color) ::setenv("NO_COLOR", no_color, 1); else ::unsetenv("NO_COLOR");
    std::FILE* out = ::fdopen(fds[1], "w");
    auto options = palv::logging_options_from_env();
    options.output = out;
    if (!palv::install_logging(options).ok()) ::_exit(2);
    // The blank in the first value and the line break in the second exercise the quoting and
    // escaping that the parent checks.
    PALV_INFO("account", "info line", {"path", "/tmp/a b"}, {"err", "line1\nline2"});
    PALV_DEBUG("account", "debug line");
    PALV_WARN("p2p", "p2p warning");
    PALV_ERROR("p2p::relay", "p2p error");
    spdlog::info("through spdlog {}", 1);
    spdlog::debug("spdlog debug");
    // A second install in the same process has to fail with exactly this message.
    const auto again = palv::install_logging(palv::logging_options_from_env());
    if (again.ok() || again.error() != "Unable to install global subscriber") ::_exit(3);
    // _exit() does not flush stdio buffers, so text still held in the stream would be lost without
    // this.
    std::fflush(out);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  char buffer[4096];
  pollfd pfd{fds[0], POLLIN, 0};
  // Reads until end of file, which comes only because the parent has closed its own copy of the
  // write end. Draining before waitpid() matters too: a child blocked on a full pipe would not
  // exit. Ten seconds without data also end the loop.
  while (::poll(&pfd, 1, 10'000) > 0) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LoggingInstallTest, OutputFollowsFilterAndColourSettings) {
  struct Case {
    const char* name;
    const char* filter;
    const char* no_color;
    bool coloured;
    bool debug_shown;
    bool p2p_warning_shown;
  };
  // The unparsable filter expects the same lines as the defaults, and an empty NO_COLOR counts as
  // not set.
  const std::vector<Case> cases = {
      {"defaults", nullptr, nullptr, true, false, false},
      {"NO_COLOR empty stays coloured", nullptr, "", true, false, false},
      {"NO_COLOR set", nullptr, "1", false, false, false},
      {"unparsable filter", "loud,,=", "1", false, false, false},
      {"debug filter", "debug", "1", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = run_logging_child(c.filter, c.no_color);
    // Fatal, because the text checks mean little if the child stopped early.
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // ESC followed by "[" starts a terminal colour sequence. Colours are expected here although
    // the output is a pipe and not a terminal.
    EXPECT_EQ(contains(run.output, "\x1b["), c.coloured) << run.output;
    EXPECT_TRUE(contains(run.output, "account: info line")) << run.output;
    EXPECT_EQ(contains(run.output, "debug line"), c.debug_shown);
    EXPECT_EQ(contains(run.output, "p2p warning"), c.p2p_warning_shown);
    EXPECT_TRUE(contains(run.output, "p2p::relay: p2p error"));
    // spdlog's own default logger reaches the same output through the same filter.
    EXPECT_TRUE(contains(run.output, "spdlog: through spdlog 1"));
    EXPECT_EQ(contains(run.output, "spdlog debug"), c.debug_shown);
    // Values with blanks are quoted; a line break in a value cannot start a new line.
    EXPECT_TRUE(contains(run.output, "path=\"/tmp/a b\" err=\"line1\\nline2\""));
    // The break must appear as a backslash and an "n", not as a real new line.
    EXPECT_FALSE(contains(run.output, "\nline2"));
  }
}

}  // namespace
