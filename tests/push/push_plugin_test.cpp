// The push plug-in and its device commands on a headless application: the desktop's answers
// with the plug-in registered, and the contained failure without it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/json.hpp"
#include "framework/generated_context.hpp"
#include "framework/headless.hpp"
#include "push/push_plugin.hpp"

namespace palv::fw::packs {
// Declared by hand in its own namespace, so this line has to match the definition the test is
// linked with.
const AssetPack& fixture_assets();
}

namespace palv::push {
namespace {

using nlohmann::json;

// Builds an application whose handler serves both push commands, with or without the plug-in, and
// returns it running. The EXPECTs only record a failure; the value is taken straight after them.
std::unique_ptr<fw::HeadlessHost> start(bool with_plugin) {
  fw::AppBuilder builder;
  builder.runtime_options({.worker_threads = 1, .blocking_threads = 1});
  if (with_plugin) builder.plugin(push_plugin());
  builder.invoke_handler([](fw::CommandRequest& request) {
    // The handler returns before the coroutine has answered, so the request moves into shared
    // ownership and lives until the reply is given.
    auto owned = std::make_shared<fw::CommandRequest>(std::move(request));
    const bool registration = owned->command() == "push_register_device";
    asio::co_spawn(
        owned->app().executor(),
        [owned, registration]() -> asio::awaitable<void> {
          fw::AppHandle app = owned->app();
          Result<std::string, PushError> outcome = std::string();
          if (registration) {
            outcome = co_await push_register_device(app);
          } else {
            // Every command other than push_register_device ends up here, so the tests must call
            // only the two push commands.
            outcome = co_await push_take_launch_tap(app);
          }
          if (outcome) {
            // A success is already JSON text and passes through unchanged; only errors are turned
            // into JSON here.
            owned->resolve_json_text(outcome.value());
          } else {
            owned->reject_json_text(dump_json(push_error_json(outcome.error())));
          }
        },
        asio::detached);
  });
  auto app = builder.build(fw::generated_context(fw::packs::fixture_assets()));
  EXPECT_TRUE(app) << app.error();
  auto host = fw::HeadlessHost::start(std::move(app).value());
  EXPECT_TRUE(host) << host.error();
  return std::move(host).value();
}

TEST(PushPlugin, DesktopAnswersEveryTime) {
  auto host = start(true);
  for (int i = 0; i < 3; ++i) {
    // The argument differs in each round and the answer must not, which shows that neither the
    // input nor earlier calls influence it.
    auto registered = host->call("push_register_device", {{"ignored", i}});
    ASSERT_TRUE(registered);
    EXPECT_FALSE(registered->ok);
    EXPECT_EQ(registered->text, R"({"message":"push notifications are for phones; this desktop shows local )"
                                R"(notifications","unsupported":true})");
    auto tap = host->call("push_take_launch_tap");
    ASSERT_TRUE(tap);
    EXPECT_TRUE(tap->ok);
    EXPECT_EQ(tap->text, "null");
  }
  // The message quoted above has 73 characters, so the constant's size must not include a
  // terminating zero.
  EXPECT_EQ(desktop_registration_text.size(), 73u);
}

TEST(PushPlugin, WithoutThePluginTheCallFailsAndTheAppGoesOn) {
  auto host = start(false);
  // The first command comes again at the end to show that the application still answers after two
  // failed calls.
  for (const char* command : {"push_register_device", "push_take_launch_tap", "push_register_device"}) {
    SCOPED_TRACE(command);
    auto reply = host->call(command);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    const std::string message = reply->value["message"];
    EXPECT_TRUE(message.starts_with("the plugin call failed: ")) << message;
    // The flag separates this failure from the desktop's regular answer, which sets it to true.
    EXPECT_EQ(reply->value["unsupported"], false);
  }
}

TEST(PushPlugin, SetupKeepsTheFirstState) {
  auto host = start(true);
  PalvPush* first = host->handle().try_state<PalvPush>();
  ASSERT_NE(first, nullptr);
  // The plug-in has already run its setup in start(). A second run must report success yet leave
  // the stored object alone, which the unchanged address shows.
  EXPECT_TRUE(palv_push_setup(host->handle()));
  EXPECT_EQ(host->handle().try_state<PalvPush>(), first);
}

}  // namespace
}  // namespace palv::push
