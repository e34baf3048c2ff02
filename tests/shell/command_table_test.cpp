// The one table of the page's commands, as the program joins it from the subsystems' tables:
// the allow-list grants exactly its names, the dispatcher serves them with their kinds, and
// the page's bridge sends each of them through one wrapper. A name misspelt, missing or given
// twice in any of these fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/generated_context.hpp"
#include "shell/commands.hpp"
#include "shell/product_links.hpp"

#ifndef PALV_SOURCE_DIR
#error "PALV_SOURCE_DIR must be defined by the build"
#endif

namespace palv::shell {
namespace {

namespace fs = std::filesystem;

// The page's synchronous commands, as the Parts name them; every other one is async.
const std::set<std::string> sync_names = {
    "account_sign_in_cancel", "account_status",   "backend_config",     "host_list",
    "last_gateway_update_failure", "preview_close", "preview_navigate", "preview_pick",
    "preview_set_bounds",     "telemetry_report_error", "telemetry_set", "telemetry_status",
};

std::string read_source(const fs::path& relative) {
  std::ifstream in(fs::path(PALV_SOURCE_DIR) / relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<commands::CommandTable> product_tables() {
  std::vector<commands::CommandTable> tables = product_startup_links().commands;
  tables.push_back(shell_commands());
  return tables;
}

std::vector<std::string> product_names() {
  auto dispatcher = CommandDispatcher::join(product_tables());
  EXPECT_TRUE(dispatcher) << dispatcher.error();
  std::vector<std::string> names;
  if (dispatcher) {
    for (auto name : dispatcher->names()) names.emplace_back(name);
  }
  return names;
}

// Every name given more than once.
std::vector<std::string> doubled(std::vector<std::string> names) {
  std::map<std::string, int> counts;
  for (auto& name : names) ++counts[name];
  std::vector<std::string> out;
  for (const auto& [name, count] : counts) {
    if (count > 1) out.push_back(name);
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The application command names that the page's bridge sends: every literal name of a
// call() or invoke() in frontend/src/bridge (tests left out), plug-in commands aside.
std::vector<std::string> page_wrapped_names() {
  std::vector<std::string> names;
  const std::regex sent(R"re(\b(?:call|invoke)(?:<[^>(]*>)?\(\s*"([^"]+)")re");
  for (const auto& file : fs::directory_iterator(fs::path(PALV_SOURCE_DIR) / "frontend/src/bridge")) {
    const std::string name = file.path().filename().string();
    if (file.path().extension() != ".ts" || name.ends_with(".test.ts")) continue;
    const std::string text = read_source(fs::relative(file.path(), PALV_SOURCE_DIR));
    for (std::sregex_iterator it(text.begin(), text.end(), sent), end; it != end; ++it) {
      std::string command = (*it)[1];
      if (!command.starts_with("plugin:")) names.push_back(std::move(command));
    }
  }
  return names;
}

TEST(CommandTable, JoinsEverySubsystemsCommandsOnceWithTheirKinds) {
  auto dispatcher = CommandDispatcher::join(product_tables());
  ASSERT_TRUE(dispatcher) << dispatcher.error();
  const auto names = dispatcher->names();
  EXPECT_EQ(names.size(), 76u);
  for (auto name : names) {
    SCOPED_TRACE(std::string(name));
    const bool is_sync = dispatcher->kind(name) == CommandKind::sync;
    EXPECT_EQ(is_sync, sync_names.contains(std::string(name)));
  }
  for (const auto& name : sync_names) EXPECT_TRUE(dispatcher->kind(name)) << name;

  // A name that two tables give is refused, naming it.
  std::vector<commands::CommandTable> twice = product_tables();
  twice.push_back(commands::CommandTable{{"host_list", {}, commands::SyncBody([](fw::CommandRequest&) {})}});
  auto refused = CommandDispatcher::join(std::move(twice));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "joining the command tables: host_list is given twice");
}

TEST(CommandTable, TheAllowListGrantsExactlyTheTablesNames) {
  const std::vector<std::string> table = product_names();
  // The generated allow-list, and the manifest it is generated from (which could give a name
  // twice without the generated list showing it).
  std::vector<std::string> allowed;
  for (const auto& key : fw::generated_acl_table().keys) {
    if (!key.key.starts_with("plugin:")) allowed.emplace_back(key.key);
  }
  EXPECT_EQ(sorted(allowed), table);
  const auto manifest = nlohmann::json::parse(read_source("config/permissions/app.json"));
  const auto listed = manifest.at("commands").get<std::vector<std::string>>();
  EXPECT_EQ(doubled(listed), std::vector<std::string>{});
  EXPECT_EQ(sorted(listed), table);

  auto acl = fw::Acl::compile(fw::generated_acl_table());
  ASSERT_TRUE(acl) << acl.error();
  const fw::Caller main_page{"main", true};
  for (const auto& name : table) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(acl.value().check(name, main_page).has_value());
  }
}

TEST(CommandTable, ThePageWrapsEachNameOfTheTableOnce) {
  const std::vector<std::string> wrapped = page_wrapped_names();
  EXPECT_EQ(doubled(wrapped), std::vector<std::string>{});
  EXPECT_EQ(sorted(wrapped), product_names());
}

}  // namespace
}  // namespace palv::shell
