// The shell with the account subsystem linked in, as the program assembles it.
#include <gtest/gtest.h>

#include "account/account_manager.hpp"
#include "shell/account_link.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::shell {
namespace {

using nlohmann::json;

TEST(AccountLink, AccountCommandsReachTheAccountManager) {
  testkit::TempDir data;
  testkit::ScopedEnv data_env("GW_CLIENT_DATA_DIR", data.path().string());
  testkit::ScopedEnv site_env(site_origin_variable, std::nullopt);
  detail::reset_backend_for_tests();
  set_startup_links(account_startup_links());
  auto host = testing::start_shell();
  ASSERT_TRUE(host);
  ASSERT_NE(host->handle().try_state<account::AccountManager>(), nullptr);

  for (const char* command : {"account_status", "account_sign_in_cancel"}) {
    SCOPED_TRACE(command);
    auto reply = host->call(command);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->text;
    EXPECT_EQ(reply->value["state"], "signed_out");
  }
  // Signed out, a change of site leaves the account as it is and succeeds.
  auto changed = host->call("backend_config_set", {{"siteOrigin", "https://s.example"}});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->ok) << changed->text;
  EXPECT_EQ(host->call("account_status")->value["state"], "signed_out");
  host.reset();
  set_backend_effects({});
  detail::reset_backend_for_tests();
}

}  // namespace
}  // namespace palv::shell
