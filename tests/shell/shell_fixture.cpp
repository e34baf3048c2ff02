/*
 * Assembles the shell's app on a headless host for the tests, with the generated configuration, an
 * empty asset pack and a wide allow-list. start_shell hands the builder to assemble_app with a
 * callback that makes the context from these parts. Either step that fails is recorded as a test
 * failure and gives a null pointer, so callers assert on the result before they use it.
 */
#include "shell_fixture.hpp"

#include <algorithm>

#include "framework/generated_context.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"

namespace palv::shell::testing {
namespace {

struct TestAcl {
  std::vector<std::string> names;
  std::vector<fw::AclKey> keys;
  std::vector<fw::AclGrant> grants;
  fw::AclTable table;
};

const fw::AclTable& test_acl() {
  static const std::string_view windows[] = {"main"};
  static TestAcl acl = [] {
    TestAcl a;
    // Plugin keys of the generated table are left out; the one the page gets is added by hand
    // below.
    for (const auto& key : fw::generated_acl_table().keys) {
      if (!key.key.starts_with("plugin:")) a.names.emplace_back(key.key);
    }
    for (const auto& n : stray_names) a.names.push_back(n);
    a.names.push_back("plugin:event|listen");
    std::sort(a.names.begin(), a.names.end());
    a.grants.push_back(fw::AclGrant{windows, true, 0});
    for (const auto& n : a.names) a.keys.push_back(fw::AclKey{n, 0, 1});
    return a;
  }();
  // The lists are filled once, on the first call, and the table is put together from the static
  // object's own members.
  acl.table = fw::AclTable{acl.keys, acl.grants, {}, {}};
  return acl.table;
}

const fw::AssetPack& empty_assets() {
  static const fw::AssetPack pack{};
  return pack;
}

}  // namespace

std::unique_ptr<fw::HeadlessHost> start_shell(std::size_t worker_threads) {
  fw::AppBuilder builder;
  builder.runtime_options({.worker_threads = worker_threads, .blocking_threads = 2});
  auto app = assemble_app(std::move(builder), [] {
    return fw::make_context(fw::generated_app_config(), test_acl(), empty_assets());
  });
  if (!app) {
    ADD_FAILURE() << app.error().message << " " << app.error().report;
    return nullptr;
  }
  auto host = fw::HeadlessHost::start(std::move(app).value());
  if (!host) {
    ADD_FAILURE() << host.error();
    return nullptr;
  }
  return std::move(host).value();
}

}  // namespace palv::shell::testing
