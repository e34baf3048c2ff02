/*
 * Starts the updater plug-in in the headless host and checks the error replies the page gets when
 * there is no update to work on.
 */
#include <gtest/gtest.h>

#include "framework/updater_plugin.hpp"
#include "host_fixture.hpp"

namespace palv::fw {
namespace {

using testing::start_host;

TEST(UpdaterPlugin, AnswersItsErrorsWithoutAnUpdateInHand) {
  AppBuilder builder;
  builder.plugin(updater_plugin());
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  // Read from the generated configuration, which differs between builds. The check command runs
  // only if the endpoint list or the key is empty, so the test does not depend on an update
  // server.
  const bool configured = !host->handle().config().updater.endpoints.empty() &&
                          !host->handle().config().updater.pubkey.empty();

  struct Case {
    const char* command;
    nlohmann::json args;
    const char* error;
  };
  // Id 999 is well formed but names no resource, so the lookup fails; the empty object fails
  // earlier, while the arguments are read.
  const Case cases[] = {
      {"plugin:updater|download", {{"rid", 999}}, "resource id 999 is invalid"},
      {"plugin:updater|install", {{"rid", 999}}, "resource id 999 is invalid"},
      {"plugin:updater|download_and_install", nlohmann::json::object(),
       "invalid args `rid` for command `plugin:updater|download_and_install`: command "
       "plugin:updater|download_and_install missing required key rid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = host->call(c.command, c.args);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, c.error);
  }
  if (!configured) {
    // An unsigned build has no endpoint or key: checking fails with the engine's text, which
    // the page turns into its "Updater unavailable" notice.
    auto check = host->call("plugin:updater|check");
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->ok);
    ASSERT_TRUE(check->value.is_string());
    EXPECT_FALSE(check->value.get<std::string>().empty());
  }
}

}  // namespace
}  // namespace palv::fw
