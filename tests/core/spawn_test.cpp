#include "core/spawn.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/logging.hpp"

namespace palv {
namespace {

enum class End { returns, throws, aborted };

asio::awaitable<void> ending(End end) {
  if (end == End::throws) throw std::runtime_error("disk full");
  if (end == End::aborted) throw std::system_error(asio::error::operation_aborted);
  co_return;
}

// How a task ends decides what is logged: a failure once, with its text, under the caller's
// target and level; a cancellation or a normal end nothing. The cancellable start runs its
// end hook once, however the task ended.
TEST(SpawnLogged, LogsAFailureOnceAndACancellationOrANormalEndNot) {
  const struct Case {
    const char* name;
    End end;
    std::optional<std::string> err;
  } cases[] = {
      {"normal end", End::returns, std::nullopt},
      {"failure", End::throws, "disk full"},
      {"cancellation", End::aborted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool cancellable : {false, true}) {
      SCOPED_TRACE(cancellable ? "cancellable" : "plain");
      LogCapture capture;
      asio::io_context io;
      int ends = 0;
      const TaskFailureLog failure{.target = "spawn-test", .message = "the test task failed", .level = LogLevel::error};
      if (cancellable) {
        asio::cancellation_signal signal;
        spawn_logged(io.get_executor(), ending(c.end), failure, signal.slot(), [&ends] { ++ends; });
        io.run();
        EXPECT_EQ(ends, 1);
      } else {
        spawn_logged(io.get_executor(), ending(c.end), failure);
        io.run();
      }
      const auto records = capture.records();
      if (!c.err) {
        EXPECT_TRUE(records.empty());
        continue;
      }
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].target, "spawn-test");
      EXPECT_EQ(records[0].message, "the test task failed");
      EXPECT_EQ(records[0].level, LogLevel::error);
      EXPECT_EQ(records[0].field("err"), c.err);
    }
  }
}

}  // namespace
}  // namespace palv
