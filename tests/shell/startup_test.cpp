// The start-up failure path: a context that cannot be built ends the process with exit code
// 101 and its lines on standard error; the product's plug-ins come in their order.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <asio/thread_pool.hpp>

#include "framework/generated_context.hpp"
#include "shell/backend.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::shell {
namespace {

TEST(Startup, AContextThatThrowsIsTheFailureOfItsThread) {
  auto failed = build_context_on_thread([]() -> fw::Context { throw std::runtime_error("bad window pattern"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "generated context panicked during creation");
  EXPECT_EQ(failed.error().report, "building the context failed: bad window pattern");

  auto built = build_context_on_thread([] {
    static const fw::AssetPack none{};
    return fw::generated_context(none);
  });
  ASSERT_TRUE(built);
  EXPECT_EQ(built.value().config.windows.size(), 1u);
}

// Runs in the death test's child: start-up as the program does it, with a context that throws.
[[noreturn]] void assemble_with_a_failing_context() {
  testkit::TempDir data;
  testkit::ScopedEnv env{"GW_CLIENT_DATA_DIR", data.path().string()};
  auto app = assemble_app(fw::AppBuilder{}, []() -> fw::Context {
    throw std::runtime_error("the version does not parse");
  });
  if (app) std::_Exit(0);
  exit_on_startup_failure(app.error());
}

TEST(Startup, AFailedAssemblyEndsTheProcessWith101AndItsLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(assemble_with_a_failing_context(), ::testing::ExitedWithCode(startup_failure_exit_code),
              "building the context failed: the version does not parse\n"
              "generated context panicked during creation\n");
}

// The warm-up of the shipped gw's version discards every failure: a throw out of the pool's job
// would end the process; the pool goes on with the next job.
TEST(Startup, AWarmUpThatThrowsIsDiscarded) {
  asio::thread_pool pool(1);
  post_discarding_failures(pool.get_executor(), [] { throw std::runtime_error("no thread for the probe"); });
  std::promise<void> next;
  auto ran = next.get_future();
  post_discarding_failures(pool.get_executor(), [&] { next.set_value(); });
  EXPECT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  pool.join();
}

TEST(Startup, ProductPluginsComeInTheirOrder) {
  std::vector<std::string> keys;
  for (const auto& p : product_plugins()) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"palv-push", "palv-insets", "preview-pick"}));
}

}  // namespace
}  // namespace palv::shell
