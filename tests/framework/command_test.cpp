/*
 * Drives commands through a headless host and checks the replies a page would see. The first test
 * installs one handler and swaps the function it runs for each case, so a single host covers the
 * argument extractors and their exact error texts. The other two start a coroutine from the
 * handler with run_command_task and have it report on the executor it runs on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "framework/command_task.hpp"
#include "host_fixture.hpp"

namespace palv::fw {
namespace {

using testing::start_host;

// Each case extracts arguments inside a real call and answers with what it got.
TEST(Arguments, AreTakenByKeyWithTheFrameworksTexts) {
  // Declared before the host, so they outlive it: locals are destroyed in reverse order, and the
  // handler holds references to both.
  std::mutex mutex;
  std::function<void(CommandRequest&)> body;
  AppBuilder builder;
  builder.invoke_handler([&](CommandRequest& req) {
    // The lock is held for the whole body. A reply can reach the test before the body has
    // returned, and the lock keeps the next case from replacing the function while it still runs.
    std::lock_guard lock(mutex);
    body(req);
  });
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);

  // Turns an extraction result into a reply: a rejection with the error text, or the value as
  // JSON. Optional and channel arguments need one more step, so their cases unpack the result by
  // hand.
  auto answer = [](CommandRequest& req, auto result) {
    if (!result) return req.reject(result.error());
    req.resolve(nlohmann::json(*result));
  };
  struct Case {
    const char* name;
    nlohmann::json args;
    std::function<void(CommandRequest&)> extract;
    bool ok;
    nlohmann::json expected;
  };
  // The last field of a row is the resolved value when ok is true and the full error text when it
  // is false. An integer outside the range is an invalid value, as 65536 is for u16, while 1.5 for
  // i32 is an invalid type.
  const Case cases[] = {
      {"text present", {{"hostId", "local"}},
       [&](CommandRequest& r) { answer(r, r.arg<std::string>("hostId")); }, true, "local"},
      {"missing key", nlohmann::json::object(),
       [&](CommandRequest& r) { answer(r, r.arg<std::string>("hostId")); }, false,
       "invalid args `hostId` for command `gw_request`: command gw_request missing required key hostId"},
      {"wrong type", {{"hostId", 5}},
       [&](CommandRequest& r) { answer(r, r.arg<std::string>("hostId")); }, false,
       "invalid args `hostId` for command `gw_request`: invalid type: integer `5`, expected a string"},
      {"null for a required key", {{"hostId", nullptr}},
       [&](CommandRequest& r) { answer(r, r.arg<std::string>("hostId")); }, false,
       "invalid args `hostId` for command `gw_request`: invalid type: null, expected a string"},
      {"u16 in range", {{"cols", 65535}},
       [&](CommandRequest& r) { answer(r, r.arg<std::uint16_t>("cols")); }, true, 65535},
      {"u16 out of range", {{"cols", 65536}},
       [&](CommandRequest& r) { answer(r, r.arg<std::uint16_t>("cols")); }, false,
       "invalid args `cols` for command `gw_request`: invalid value: integer `65536`, expected u16"},
      {"u64 negative", {{"id", -1}},
       [&](CommandRequest& r) { answer(r, r.arg<std::uint64_t>("id")); }, false,
       "invalid args `id` for command `gw_request`: invalid value: integer `-1`, expected u64"},
      {"i32 fraction", {{"pid", 1.5}},
       [&](CommandRequest& r) { answer(r, r.arg<std::int32_t>("pid")); }, false,
       "invalid args `pid` for command `gw_request`: invalid type: floating point `1.5`, expected i32"},
      {"optional absent", nlohmann::json::object(),
       [&](CommandRequest& r) {
         // Two layers are unpacked: the outer one may hold an error, the inner one says whether a
         // value was given.
         auto v = r.optional_arg<std::string>("siteOrigin");
         if (!v) return r.reject(v.error());
         r.resolve(v->has_value() ? nlohmann::json(**v) : nlohmann::json("none"));
       },
       true, "none"},
      {"optional null", {{"siteOrigin", nullptr}},
       [&](CommandRequest& r) {
         // Null counts as absent here, whereas null for a required key is an error.
         auto v = r.optional_arg<std::string>("siteOrigin");
         if (!v) return r.reject(v.error());
         r.resolve(v->has_value() ? nlohmann::json(**v) : nlohmann::json("none"));
       },
       true, "none"},
      {"optional wrong type", {{"siteOrigin", true}},
       [&](CommandRequest& r) {
         // Optional excuses absence, not a wrong type; the resolve is reached only if the boolean
         // were accepted.
         auto v = r.optional_arg<std::string>("siteOrigin");
         if (!v) return r.reject(v.error());
         r.resolve(nullptr);
       },
       false,
       "invalid args `siteOrigin` for command `gw_request`: invalid type: boolean `true`, expected a string"},
      {"array of u16", {{"localPorts", {80, 443}}},
       [&](CommandRequest& r) { answer(r, r.arg<std::vector<std::uint16_t>>("localPorts")); }, true,
       nlohmann::json::array({80, 443})},
      {"array with a bad item", {{"localPorts", {80, "x"}}},
       [&](CommandRequest& r) { answer(r, r.arg<std::vector<std::uint16_t>>("localPorts")); }, false,
       "invalid args `localPorts` for command `gw_request`: invalid type: string \"x\", expected u16"},
      {"any value", {{"params", {{"a", 1}}}},
       [&](CommandRequest& r) { answer(r, r.arg<nlohmann::json>("params")); }, true, {{"a", 1}}},
      {"channel reference", {{"channel", "__CHANNEL__:12"}},
       [&](CommandRequest& r) {
         auto c = r.channel_arg("channel");
         if (!c) return r.reject(c.error());
         r.resolve(c->id());
       },
       true, 12},
      {"not a channel", {{"channel", "__CHANNEL__:x"}},
       [&](CommandRequest& r) {
         auto c = r.channel_arg("channel");
         if (!c) return r.reject(c.error());
         r.resolve(c->id());
       },
       false,
       "invalid args `channel` for command `gw_request`: invalid type: string \"__CHANNEL__:x\", expected a channel reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Released before the call below, because the handler takes the same mutex and could not
      // answer while the test held it.
      std::lock_guard lock(mutex);
      body = c.extract;
    }
    auto reply = host->call("gw_request", c.args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->value, c.expected);
  }

  // A JSON key asked of a call that carries a raw body.
  {
    std::lock_guard lock(mutex);
    body = [&](CommandRequest& r) { answer(r, r.arg<std::string>("hostId")); };
  }
  // Three raw bytes have no keys to look in, so this error has its own wording, without the
  // invalid args prefix.
  auto reply = host->wait_reply(host->invoke_bytes("gw_request", Bytes{1, 2, 3}));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value,
            "command gw_request expected a value for key hostId but the IPC call used a bytes payload");
}

// A command's task runs on a strand of its own, where the branches it races cancel one another.
TEST(CommandTask, RunsItsBodyOnAStrandOfItsOwn) {
  AppBuilder builder;
  builder.invoke_handler([](CommandRequest& req) {
    run_command_task(req, "", [](CommandRequest& call) -> asio::awaitable<void> {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      // target gives a non-null pointer only when the wrapped executor has exactly this type, so
      // true in the reply means the body runs on a strand.
      call.resolve(nlohmann::json(executor.target<asio::strand<asio::any_io_executor>>() != nullptr));
    });
  });
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  auto reply = host->call("gw_request", nlohmann::json::object());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->value, true);
}

// A body that races two branches: the one that ends first cancels the other from the thread it
// ended on. On the command's strand the loser never runs on another thread meanwhile; without
// it the two threads meet in the loser's cancellation slot, which the thread sanitizer reports.
TEST(CommandTask, BranchesItRacesCancelEachOtherOnItsStrand) {
  // A constant expression, so the lambdas below can read it without a capture.
  constexpr int rounds = 200;
  AppBuilder builder;
  builder.invoke_handler([](CommandRequest& req) {
    run_command_task(req, "", [](CommandRequest& call) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      int raced = 0;
      for (int round = 0; round < rounds; ++round) {
        // Both are due at once, so either may win on either worker.
        asio::steady_timer first(executor), second(executor);
        // The operator resumes only after both waits have ended, with the loser cancelled if it is
        // still pending. Neither timer is therefore destroyed at the end of a round with a wait
        // outstanding.
        co_await (first.async_wait(asio::use_awaitable) || second.async_wait(asio::use_awaitable));
        ++raced;
      }
      // Answered once, after the loop, so a reply of 200 means that no round hung or threw.
      call.resolve(nlohmann::json(raced));
    });
  });
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  auto reply = host->call("gw_request", nlohmann::json::object());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->value, rounds);
}

}  // namespace
}  // namespace palv::fw
