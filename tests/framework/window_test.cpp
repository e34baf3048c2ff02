// The real window under a display: each case runs this program again as a child that opens the
// window on the fixture page, lets the page run its scenario and writes what the page reported.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/post.hpp>

#include "framework/generated_context.hpp"
#include "framework/run.hpp"

namespace palv::fw::packs {
const AssetPack& window_assets();
}

namespace {

namespace fs = std::filesystem;
using palv::fw::CommandRequest;

constexpr int exit_no_display = 77;

struct ChildArgs {
  std::string scenario;
  fs::path data_dir;
  fs::path report;
  fs::path shot;
};

std::mutex g_opened_mutex;
std::vector<std::string> g_opened;

int run_child(const ChildArgs& args) {
  auto builder = palv::fw::desktop_builder();
  builder.plugin(palv::fw::notification_plugin())
      .plugin(palv::fw::updater_plugin())
      .plugin(palv::fw::process_plugin())
      .plugin(palv::fw::opener_plugin());
  builder.invoke_handler([args](CommandRequest& req) {
    const auto& name = req.command();
    if (name == "host_list") return req.resolve({{"scenario", args.scenario}});
    if (name == "terminal_open") {
      auto channel = req.channel_arg("onOutput");
      if (!channel) return req.reject(channel.error());
      req.resolve({{"id", 1}, {"shell", "sh"}});
      asio::post(req.app().executor(), [c = *channel]() mutable {
        for (int i = 0; i < 100; ++i) {
          if (i % 3 == 0) c.send_bytes({static_cast<std::uint8_t>(i)});
          else c.send({{"i", i}});
        }
      });
      return;
    }
    if (name == "voice_transcribe") {
      palv::fw::Bytes body(req.bytes().rbegin(), req.bytes().rend());
      return req.resolve_bytes(std::move(body));
    }
    if (name == "backend_config") return req.reject({{"type", "not_connected"}, {"host_id", "local"}});
    if (name == "account_status") {
      req.resolve(nullptr);
      req.app().emit("account-changed", {{"state", "signed_in"}});
      return;
    }
    if (name == "telemetry_report_error") {
      nlohmann::json report = {{"kind", req.args().value("name", "")},
                               {"page", nlohmann::json::parse(req.args().value("message", "null"), nullptr, false)}};
      {
        std::lock_guard lock(g_opened_mutex);
        report["opened"] = g_opened;
      }
      if (report["page"].is_discarded()) report["page"] = req.args().value("message", "");
      std::ofstream(args.report) << report.dump(2);
      req.resolve(nullptr);
      auto app = req.app();
      if (args.shot.empty()) return app.exit(0);
      palv::fw::snapshot_window("main", args.shot, [app](palv::Status s) {
        if (!s) std::fprintf(stderr, "%s\n", s.error().c_str());
        app.exit(s ? 0 : 3);
      });
      return;
    }
  });
  auto app = builder.build(palv::fw::generated_context(palv::fw::packs::window_assets()));
  if (!app) {
    std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
    return 2;
  }
  palv::fw::RunOptions options;
  options.data_dir = args.data_dir;
  options.open_external = [](const std::string& uri) {
    std::lock_guard lock(g_opened_mutex);
    g_opened.push_back(uri);
    return true;
  };
  auto code = palv::fw::run(std::move(app).value(), std::move(options));
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return code.error() == "cannot open a display" ? exit_no_display : 2;
  }
  return code.value();
}

struct ChildOutcome {
  bool finished = false;
  int code = -1;
  nlohmann::json report;
};

// Runs one scenario in a child process, waiting at most `timeout` for it to end.
ChildOutcome run_scenario(const ChildArgs& args, std::chrono::seconds timeout = std::chrono::seconds(90)) {
  ChildOutcome out;
  std::vector<std::string> argv_text = {"/proc/self/exe", "--window-scenario=" + args.scenario,
                                        "--data-dir=" + args.data_dir.string(),
                                        "--report=" + args.report.string(),
                                        "--shot=" + args.shot.string()};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::remove(args.report);
  const pid_t pid = fork();
  if (pid == 0) {
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
    close(pidfd);
    if (ready <= 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return out;
    }
  }
  waitpid(pid, &status, 0);
  out.finished = true;
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(args.report);
  if (in) out.report = nlohmann::json::parse(in, nullptr, false);
  return out;
}

fs::path artifacts_dir() {
  fs::path dir = fs::path(PALV_WINDOW_ARTIFACTS);
  fs::create_directories(dir);
  return dir;
}

fs::path fresh_data_dir(const std::string& name) {
  fs::path dir = artifacts_dir() / ("data-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

#define SKIP_WITHOUT_DISPLAY(outcome)                                                          \
  if ((outcome).finished && (outcome).code == exit_no_display)                                 \
  GTEST_SKIP() << "no display could be opened (run under xvfb-run to test the window)"

TEST(Window, PageReachesNativeCommandsUnderThePolicy) {
  const auto data = fresh_data_dir("bridge");
  ChildArgs args{"bridge", data, data / "report.json", artifacts_dir() / "window.png"};
  fs::remove(args.shot);
  auto outcome = run_scenario(args);
  SKIP_WITHOUT_DISPLAY(outcome);
  ASSERT_TRUE(outcome.finished) << "the window did not finish its scenario in time";
  ASSERT_EQ(outcome.code, 0);
  ASSERT_EQ(outcome.report.value("kind", ""), "result") << outcome.report.dump(2);
  const auto& page = outcome.report["page"];
  EXPECT_EQ(page["road"], "windows");
  EXPECT_EQ(page["label"], "main");
  EXPECT_EQ(page["platform"], PALV_PLATFORM_NAME);
  EXPECT_EQ(page["secure"], true);
  EXPECT_EQ(page["uuid"], true);
  EXPECT_EQ(page["protocol"], "palvenor:");
  // The policy is in force: the page's own inline script was blocked and reported.
  EXPECT_EQ(page["inlineRan"], false);
  EXPECT_GE(page["violations"].get<int>(), 1);
  // The channel delivered every message in order, JSON and bytes alike.
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    if (i) expected += ",";
    expected += (i % 3 == 0 ? "b" : "j") + std::to_string(i);
  }
  EXPECT_EQ(page["channel"], expected);
  EXPECT_EQ(page["terminal"], nlohmann::json({{"id", 1}, {"shell", "sh"}}));
  EXPECT_EQ(page["bytesIsBuffer"], true);
  EXPECT_EQ(page["bytes"], nlohmann::json::array({250, 3, 2, 1}));
  EXPECT_EQ(page["objectError"], nlohmann::json({{"type", "not_connected"}, {"host_id", "local"}}));
  EXPECT_EQ(page["aclError"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(page["version"], "0.1.1");
  EXPECT_GT(page["innerSize"]["width"].get<int>(), 0);
  EXPECT_EQ(page["listening"], true);
  EXPECT_EQ(page["event"], nlohmann::json({{"event", "account-changed"}, {"payload", {{"state", "signed_in"}}}}));
  // The navigation away was refused, and a script navigation is not handed to the system.
  EXPECT_EQ(page["stillHere"], "palvenor://localhost/index.html");
  EXPECT_EQ(outcome.report["opened"], nlohmann::json::array());
  EXPECT_TRUE(fs::exists(args.shot));
  EXPECT_GT(fs::file_size(args.shot), 1000u);
}

TEST(Window, PageStorageSurvivesARestart) {
  const auto data = fresh_data_dir("storage");
  auto stored = run_scenario({"store", data, data / "store.json", {}});
  SKIP_WITHOUT_DISPLAY(stored);
  ASSERT_TRUE(stored.finished);
  ASSERT_EQ(stored.code, 0);
  ASSERT_EQ(stored.report.value("kind", ""), "result") << stored.report.dump(2);
  EXPECT_EQ(stored.report["page"]["stored"], "kept");

  auto loaded = run_scenario({"load", data, data / "load.json", {}});
  ASSERT_TRUE(loaded.finished);
  ASSERT_EQ(loaded.code, 0);
  ASSERT_EQ(loaded.report.value("kind", ""), "result") << loaded.report.dump(2);
  EXPECT_EQ(loaded.report["page"]["local"], "kept");
  EXPECT_EQ(loaded.report["page"]["database"], "kept in the database");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--window-scenario=", 18) == 0) {
      ChildArgs args;
      for (int j = 1; j < argc; ++j) {
        std::string_view a = argv[j];
        auto value = [&](std::string_view key) { return std::string(a.substr(key.size())); };
        if (a.starts_with("--window-scenario=")) args.scenario = value("--window-scenario=");
        else if (a.starts_with("--data-dir=")) args.data_dir = value("--data-dir=");
        else if (a.starts_with("--report=")) args.report = value("--report=");
        else if (a.starts_with("--shot=")) args.shot = value("--shot=");
      }
      return run_child(args);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
