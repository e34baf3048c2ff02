/*
 * Checks how long a request may run. The wait_ms found in the params sets the first deadline,
 * counted from the start time, next to a fixed hard limit. Once that deadline is reached,
 * extended_deadline decides from the receive activity whether to grant more time or, with nullopt,
 * to give up.
 */
#include "gateway/deadline.hpp"

#include <gtest/gtest.h>

namespace palv::gateway {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(RequestDeadline, WaitMsRule) {
  struct Case {
    const char* params;
    std::uint64_t wait;        // as intake records it
    std::chrono::milliseconds deadline;  // after the start
  };
  // The deadline is 8000 ms plus the wait, of which at most 25000 ms count: 20000 gives 28000,
  // while 60000 gives 33000. The recorded wait itself stays uncapped at 60000. 1e3 counts as no
  // wait because the JSON parser makes it a floating-point number.
  const Case cases[] = {
      {R"({})", 0, 8000ms},
      {R"({"wait_ms":20000})", 20000, 28000ms},
      {R"({"wait_ms":60000})", 60000, 33000ms},
      {R"({"wait_ms":25000})", 25000, 33000ms},
      {R"({"wait_ms":-1})", 0, 8000ms},
      {R"({"wait_ms":2.5})", 0, 8000ms},
      {R"({"wait_ms":1e3})", 0, 8000ms},
      {R"({"wait_ms":"1000"})", 0, 8000ms},
      {R"([{"wait_ms":1000}])", 0, 8000ms},
      {R"(null)", 0, 8000ms},
  };
  const Clock::time_point start{std::chrono::hours(1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto params = Json::parse(c.params);
    EXPECT_EQ(params_wait_ms(params), c.wait);
    const auto d = initial_deadline(start, params_wait_ms(params));
    EXPECT_EQ(d.deadline - start, c.deadline);
    EXPECT_EQ(d.hard_limit - start, 300s);
  }
}

TEST(RequestDeadline, WaitMsBuiltInCppCountsLikeParsedText) {
  // In-process callers build params from C++ integers: signed ones are not unsigned JSON.
  const std::pair<Json, std::uint64_t> cases[] = {
      {Json{{"wait_ms", 20000}}, 20000},
      {Json{{"wait_ms", std::int64_t{0}}}, 0},
      {Json{{"wait_ms", 1000u}}, 1000},
      {Json{{"wait_ms", -5}}, 0},
      {Json{{"wait_ms", 2.0}}, 0},
  };
  for (const auto& [params, wait] : cases) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(params_wait_ms(params), wait);
  }
}

TEST(RequestDeadline, ExtendedOnlyWhileALineArrives) {
  const Clock::time_point start{std::chrono::hours(1)};
  const auto d = initial_deadline(start, 0);
  const auto at8 = start + 8000ms;
  struct Case {
    const char* name;
    Clock::time_point now;
    std::uint64_t last_rx, activity_now;
    bool mid;
    std::optional<Clock::time_point> next;
  };
  // The new deadline falls 3000 ms after the last bytes: 10000 - 9900 is 100 ms of silence, which
  // leaves 2900. A last_rx of 0 means nothing was read. A last_rx later than activity_now must
  // count as no silence, since the unsigned difference would wrap to a huge one. At 299 s the sum
  // would be 301.9 s, so the hard limit cuts it to 300 s.
  const Case cases[] = {
      {"bytes 100 ms ago mid line", at8, 9900, 10000, true, at8 + 2900ms},
      {"bytes just now", at8, 10000, 10000, true, at8 + 3000ms},
      {"bytes 2999 ms ago", at8, 7001, 10000, true, at8 + 1ms},
      {"bytes exactly 3000 ms ago", at8, 7000, 10000, true, std::nullopt},
      {"line finished", at8, 9900, 10000, false, std::nullopt},
      {"nothing read yet", at8, 0, 10000, true, std::nullopt},
      {"clock reads earlier than the record", at8, 10005, 10000, true, at8 + 3000ms},
      {"near the hard limit", start + 299s, 9900, 10000, true, start + 300s},
      {"at the hard limit", start + 300s, 9900, 10000, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extended_deadline(d, c.now, c.last_rx, c.mid, c.activity_now), c.next);
  }
}

}  // namespace
}  // namespace palv::gateway
