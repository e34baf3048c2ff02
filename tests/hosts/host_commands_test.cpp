// The host commands as the page calls them through the dispatcher: host_connect provisions
// and connects this machine, host_install refuses, update_local_gateway runs the recorded gw's
// self-update, gateway_push_gw refuses without a gw to send; each reply and rejection in the JSON form the page receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "../shell/shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "core/runtime.hpp"
#include "core/wsl.hpp"
#include "gateway/standins.hpp"
#include "core/shipped_gw.hpp"
#include "hosts/hosts.hpp"
#include "hosts/push_gw.hpp"
#include "release/release_standin.hpp"
#include "hosts/command_table.hpp"
#include "shell/setup.hpp"

namespace palv::hosts {
namespace {

using testkit::ScopedEnv;

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends; a
  // caller can change its mode or run it right after. Truncating makes a second write replace the
  // first.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The open descriptors of this process, each with what it names.
std::map<int, std::string> open_fds() {
  std::map<int, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The descriptor that lists the folder itself is not one of ours.
    if (!ec && target == "/proc/" + std::to_string(::getpid()) + "/fd") continue;
    // A descriptor whose link cannot be read stays in the map as "?", so that it still counts when
    // two snapshots are compared.
    out[std::stoi(entry.path().filename().string())] = ec ? "?" : target.string();
  }
  return out;
}

// The live (not zombie) child processes of this process, with their command names.
std::map<pid_t, std::string> live_children() {
  std::map<pid_t, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process can end between the listing of /proc and this read; its stat is then missing and
    // the entry is skipped.
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may hold blanks and parentheses itself, so the
    // last ')' ends it. From `42 (a) b) S 7 ...` the name is `a) b`, and the text from close + 2
    // starts at the state `S`, followed by the parent 7.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') out[std::stoi(name)] = stat.substr(open + 1, close - open - 1);
  }
  return out;
}

// Waits (at most 20 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tried before the time is looked at, so one that already holds returns at
  // once, and it is tried at least once however late it is.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the shell without a window against a sandboxed distribution and a local release server.
// SetUp builds the surroundings and then calls start(); a test that needs a second application
// resets host_ and calls start() again, with the sandbox, release and environment unchanged.
class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::put_standins_first_on_path();
    shell::StartupLinks links;
    // The commands are linked in before start() makes the shell. The links outlast one shell: a
    // later start() in the same test finds the commands again without setting them.
    links.commands.push_back(host_commands({}));
    shell::set_startup_links(std::move(links));
    auto release = testkit::ReleaseStandIn::start();
    ASSERT_TRUE(release) << release.error();
    release_ = std::move(release).value();
    ASSERT_TRUE(release_->publish(testkit::standin_gw_version(), "x86_64-unknown-linux-musl",
                                  testkit::standin_gw_path()));
    const std::string home = sandbox_.add_distro("default") + "/home";
    data_dir_ = home + "/.local/share/vantrel-gateway";
    write_file(home + "/.curlrc", "cacert = \"" + release_->ca_file().string() + "\"\n");
    for (const auto& [name, value] : sandbox_.env())
      env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    start();
  }
  void start() {
    host_ = shell::testing::start_shell();
    ASSERT_TRUE(host_);
    // The settings hold a raw pointer to the runtime of this very host, so they have to be made
    // anew for each shell that is started.
    ProvisionSettings settings;
    settings.runtime = &host_->handle().runtime();
    settings.release_origin = release_->origin();
    settings.download.update_pubkey = release_->public_key();
    settings.download.ca_file = release_->ca_file();
    detail::set_provision_settings_for_tests(settings);
  }
  void TearDown() override {
    // Cleared before the host goes, because the settings point into its runtime.
    detail::set_provision_settings_for_tests(std::nullopt);
    host_.reset();
  }

  testkit::TempDir data_;
  // Reads data_.path(), so data_ must stay declared above it.
  ScopedEnv data_env_{"GW_CLIENT_DATA_DIR", data_.path().string()};
  ScopedEnv distro_env_{"PALVENOR_WSL_DISTRO", std::nullopt};
  std::unique_ptr<testkit::ReleaseStandIn> release_;
  testkit::WslSandbox sandbox_;
  // Declared after sandbox_ and so destroyed before it: the variables get their old values back
  // while the folders they name still exist.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string data_dir_;
  std::unique_ptr<fw::HeadlessHost> host_;
};

TEST_F(HostCommands, RefusalsBeforeAnythingIsSetUp) {
  struct Case {
    const char* command;
    nlohmann::json args;
    // The exact JSON text. update_local_gateway rejects with a plain string, the other two
    // commands with an object that has message and needs_interactive.
    std::string rejection;
  } cases[] = {
      {"update_local_gateway", nlohmann::json::object(),
       "\"the gateway inside WSL is not set up yet\""},
      {"host_install",
       {{"alias", ""}},
       "{\"message\":\"installing over ssh is not available on Windows \u2014 connect a machine "
       "with a pairing "
       "code\",\"needs_interactive\":false}"},
      {"host_install",
       {{"alias", "reachable.example"}},
       "{\"message\":\"installing over ssh is not available on Windows \u2014 connect a machine "
       "with a pairing "
       "code\",\"needs_interactive\":false}"},
      {"host_connect",
       {{"hostId", "Local"}},
       "{\"message\":\"unknown host `Local` \u2014 only this machine connects here; other machines "
       "connect by pairing "
       "string\",\"needs_interactive\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = host_->call(c.command, c.args);
    // Two levels: the reply itself says that the dispatcher answered, and its ok field says
    // whether the command succeeded. A refusal is an answer with ok false.
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, c.rejection);
  }
  // No wsl.exe run was recorded, so each refusal was decided without starting anything in the
  // distribution.
  EXPECT_TRUE(testkit::read_wsl_record(sandbox_.record_path()).empty());
}

// gateway_push_gw refuses before it reaches the machine when this app has no gw to send, or
// has one that does not tell its version.
TEST_F(HostCommands, PushRefusesWithoutAShippedGwThatRuns) {
  testkit::TempDir shipped;
  palv::detail::set_shipped_gw_dir_for_tests(shipped.path());
  const nlohmann::json args = {{"hostId", "local"}, {"whenIdle", true}};
  const std::string gw = (shipped.path() / "gw").string();
  struct Case {
    std::string gw_script;  // empty: no gw at all
    std::string rejection;
  } cases[] = {
      {"", R"({"message":"this app carries no gw of its own to send","type":"transport"})"},
      {"#!/bin/sh\nexit 3\n", R"({"message":"could not run )" + gw + R"( --version","type":"transport"})"},
  };
  // The cases share one folder and nothing removes the script again, so the case without a gw has
  // to come first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gw_script);
    if (!c.gw_script.empty()) {
      write_file(gw, c.gw_script);
      ::chmod(gw.c_str(), 0700);
    }
    auto reply = host_->call("gateway_push_gw", args);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, c.rejection);
  }
  // The folder is removed at the end of this test, so the setting must not keep pointing at it for
  // later tests.
  palv::detail::set_shipped_gw_dir_for_tests({});
}

TEST_F(HostCommands, ConnectThenSelfUpdate) {
  // This one call downloads, installs and starts the gw and then connects, hence the longer limit.
  auto reply = host_->call("host_connect", {{"hostId", "local"}}, std::chrono::seconds(60));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok) << reply->text;
  EXPECT_EQ(reply->value, "wsl:" + data_dir_ + "/gw.sock");
  EXPECT_TRUE(std::filesystem::exists(data_dir_ + "/bin/gw"));

  // The connection reaches the gw that was just installed.
  auto status = host_->call(
      "gw_request",
      {{"hostId", "local"}, {"method", "system.status"}, {"params", nlohmann::json::object()}},
      std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok) << status->text;

  testkit::write_scenario(data_dir_, {{"self_update", {{"stdout", "  updated\n"}, {"exit", 0}}}});
  auto updated =
      host_->call("update_local_gateway", nlohmann::json::object(), std::chrono::seconds(30));
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->ok) << updated->text;
  EXPECT_EQ(updated->text, "\"updated\"");
}

TEST_F(HostCommands, TeardownLeavesNoChildAndNoDescriptor) {
  // The baseline is taken without an application.
  host_.reset();
  ASSERT_TRUE(eventually([] { return live_children().empty(); }));
  const auto before = open_fds();
  start();
  auto reply = host_->call("host_connect", {{"hostId", "local"}}, std::chrono::seconds(60));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok) << reply->text;
  auto status = host_->call(
      "gw_request",
      {{"hostId", "local"}, {"method", "system.status"}, {"params", nlohmann::json::object()}},
      std::chrono::seconds(30));
  ASSERT_TRUE(status && status->ok);
  // Shows that there is something to clean up; without a live child the check below would prove
  // nothing.
  ASSERT_FALSE(live_children().empty());  // the connection's wsl.exe

  host_.reset();
  std::map<int, std::string> left;
  // The end of a child and the closing of descriptors may take a moment, so the state is polled.
  // `left` is rebuilt on each try and after a timeout holds the last look, which the report then
  // prints.
  const bool clean = eventually([&] {
    left.clear();
    for (const auto& [fd, what] : open_fds()) {
      if (!before.count(fd)) left[fd] = what;
    }
    return left.empty() && live_children().empty();
  });
  std::string report;
  for (const auto& [fd, what] : left) report += "fd " + std::to_string(fd) + " " + what + "\n";
  for (const auto& [pid, name] : live_children()) report += "child " + std::to_string(pid) + " " + name + "\n";
  EXPECT_TRUE(clean) << report;
}

}  // namespace
}  // namespace palv::hosts
