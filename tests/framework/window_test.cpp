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
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/base64.hpp"
#include "framework/generated_context.hpp"
#include "framework/page_recovery.hpp"
#include "framework/run.hpp"
#include "framework/updater_plugin.hpp"
#include "signing/minisign_keys.hpp"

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
  fs::path program = "/proc/self/exe";  // the file the child runs
};

// The update scenario: the program reads its own version from a mark at the end of its file,
// so that the file a restart runs shows which build it is.
constexpr std::string_view build_mark = "\nPALV-WINDOW-TEST-BUILD ";
constexpr std::string_view update_host = "https://updates.invalid/app/";
constexpr std::string_view update_file = "palvenor-0.2.0-linux-x86_64";
constexpr const char* restarts_env = "PALV_WINDOW_TEST_RESTARTS";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string own_version() {
  const std::string self = read_all("/proc/self/exe");
  const auto at = self.rfind(build_mark);
  if (at == std::string::npos || self.size() - at > 64) return "0.1.1";
  std::string v = self.substr(at + build_mark.size());
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

// Serves the manifest and the artifact from memory, as the update server would.
class MemoryFetcher final : public palv::updater::UpdateFetcher {
 public:
  MemoryFetcher(std::string manifest, std::string artifact)
      : manifest_(std::move(manifest)), artifact_(std::move(artifact)) {}
  palv::Status get(const std::string& url, const palv::updater::FetchSink& sink) override {
    const std::string* body = nullptr;
    if (url == std::string(update_host) + "latest.json") body = &manifest_;
    if (url == std::string(update_host) + std::string(update_file)) body = &artifact_;
    if (body == nullptr) {
      sink.on_head(404, std::nullopt);
      return {};
    }
    if (!sink.on_head(200, body->size())) return palv::err("stopped");
    for (std::size_t at = 0; at < body->size(); at += 1 << 20) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(body->data()) + at;
      if (!sink.on_chunk({p, std::min<std::size_t>(1 << 20, body->size() - at)}))
        return palv::err("stopped");
    }
    return {};
  }

 private:
  std::string manifest_, artifact_;
};

// The updater plug-in of the update scenario, from the files the test left in the data folder.
palv::fw::UpdaterPluginOptions update_options(const fs::path& data_dir) {
  const auto setup = nlohmann::json::parse(read_all(data_dir / "update.json"));
  const nlohmann::json manifest = {
      {"version", "0.2.0"},
      {"platforms",
       {{PALV_PLATFORM_TARGET,
         {{"url", std::string(update_host) + std::string(update_file)},
          {"signature", setup["signature"]}}}}}};
  palv::fw::UpdaterPluginOptions options;
  options.fetcher = std::make_shared<MemoryFetcher>(manifest.dump(), read_all(data_dir / "artifact"));
  options.adjust_config = [pubkey = setup["pubkey"].get<std::string>()](palv::updater::UpdaterConfig c) {
    c.endpoint = std::string(update_host) + "latest.json";
    c.pubkey = pubkey;
    c.current_version = own_version();
    return c;
  };
  return options;
}

// The slow page scenario: how many messages the native side sends while the page is busy.
constexpr int slow_page_messages = 40;
// The channel message of the bridge scenario sent as text that is not JSON.
constexpr int json_text_message = 50;  // sent as the JSON text it was written to

// The busy page scenario: replies of this size, more than the page may have waiting at once.
constexpr std::size_t big_reply_bytes = 16u << 20;
constexpr int big_replies = 8;

std::mutex g_opened_mutex;
std::vector<std::string> g_opened;

int run_child(const ChildArgs& args) {
  int restarts = 0;
  if (const char* r = std::getenv(restarts_env)) restarts = std::atoi(r);
  // A restart keeps the environment: the next process sees one more.
  ::setenv(restarts_env, std::to_string(restarts + 1).c_str(), 1);
  if (restarts > 2) {
    std::ofstream(args.report) << nlohmann::json({{"kind", "restart loop"}, {"restarts", restarts}}).dump();
    return 4;
  }
  auto builder = palv::fw::desktop_builder();
  builder.plugin(palv::fw::notification_plugin())
      .plugin(args.scenario == "update" ? palv::fw::updater_plugin(update_options(args.data_dir))
                                        : palv::fw::updater_plugin())
      .plugin(palv::fw::process_plugin())
      .plugin(palv::fw::opener_plugin());
  builder.invoke_handler([args, restarts](CommandRequest& req) {
    const auto& name = req.command();
    if (name == "host_list" && req.args().value("big", false)) {
      return req.resolve(std::string(big_reply_bytes, 'x'));
    }
    if (name == "host_list") {
      return req.resolve({{"scenario", args.scenario}, {"version", own_version()}, {"restarts", restarts}});
    }
    if (name == "terminal_open") {
      auto channel = req.channel_arg("onOutput");
      if (!channel) return req.reject(channel.error());
      req.resolve({{"id", 1}, {"shell", "sh"}});
      if (req.args().value("hostId", "") == "paced") {
        // A sender that paces itself on the page's taking its messages, as the gateway events
        // do: it keeps up to a window of them out that the page has not been handed yet. Its
        // first message goes alone; the rest go once the page has been handed that one.
        struct Paced {
          asio::strand<asio::any_io_executor> strand;
          palv::fw::Channel channel;
          int next = 0;
          int out = 0;
        };
        constexpr int window = 64;
        auto paced = std::make_shared<Paced>(Paced{asio::make_strand(req.app().executor()), *channel});
        // Strand only. Each message's signal holds the sender until the page has taken it.
        auto top_up = std::make_shared<std::function<void()>>();
        *top_up = [paced, self = std::weak_ptr<std::function<void()>>(top_up)] {
          const int limit = paced->next == 0 ? 1 : window;
          while (paced->out < limit && paced->next < slow_page_messages) {
            ++paced->out;
            paced->channel.send_json_text(nlohmann::json({{"i", paced->next++}}).dump(), [paced, again = self.lock()] {
              asio::post(paced->strand, [paced, again] {
                --paced->out;
                (*again)();
              });
            });
          }
        };
        // It starts once the page is surely done with this reply and waits with its next pull.
        auto start = std::make_shared<asio::steady_timer>(paced->strand, std::chrono::milliseconds(300));
        start->async_wait([start, top_up](const std::error_code&) { (*top_up)(); });
        return;
      }
      if (req.args().value("hostId", "") == "slow") {
        // Messages come one by one while the page is still busy with the first one.
        std::thread([c = *channel]() mutable {
          for (int i = 0; i < slow_page_messages; ++i) {
            c.send({{"i", i}});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }).detach();
        return;
      }
      asio::post(req.app().executor(), [c = *channel]() mutable {
        for (int i = 0; i < 100; ++i) {
          if (i % 3 == 0) c.send_bytes({static_cast<std::uint8_t>(i)});
          else if (i == json_text_message) c.send_json_text(nlohmann::json({{"i", i}}).dump());
          else c.send({{"i", i}});
        }
      });
      return;
    }
    if (name == "history_read") {
      // Text that nobody read as JSON, and that is not: it fails alone, the batch goes on.
      return req.resolve_unvouched_json_text("{\"i\":");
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
  if (args.scenario == "crash") {
    // The page's process ends every time the page has loaded, as a page that crashes at
    // start would; the window must give up and show its error page.
    options.on_page_loaded = [report = args.report, loads = std::make_shared<int>(0)](
                                 const std::string& label, const std::string& uri) {
      if (uri.ends_with("/page-stopped")) {
        std::ofstream(report) << nlohmann::json({{"kind", "stopped"}, {"loads", *loads}}).dump();
        palv::fw::snapshot_window(label, fs::path(report).replace_extension(".png"),
                                  [](palv::Status) { std::_Exit(0); });
        return;
      }
      ++*loads;
      if (*loads > 10) {
        std::ofstream(report) << nlohmann::json({{"kind", "reloads without end"}, {"loads", *loads}}).dump();
        std::_Exit(5);
      }
      palv::fw::terminate_page(label);
    };
  }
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
  std::vector<std::string> argv_text = {args.program.string(), "--window-scenario=" + args.scenario,
                                        "--data-dir=" + args.data_dir.string(),
                                        "--report=" + args.report.string(),
                                        "--shot=" + args.shot.string()};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::remove(args.report);
  const pid_t pid = fork();
  if (pid == 0) {
    ::unsetenv(restarts_env);
    execv(args.program.c_str(), argv.data());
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
  GTEST_SKIP() << "no display could be opened (run under testkit/display/with_display.sh to test the window)"

// Runs `scenario` on a fresh data folder of its name, with no screenshot.
ChildOutcome run_page_scenario(const std::string& scenario) {
  const auto data = fresh_data_dir(scenario);
  return run_scenario({scenario, data, data / "report.json", {}});
}

void expect_result(const ChildOutcome& outcome) {
  ASSERT_TRUE(outcome.finished) << "the window did not finish its scenario in time";
  ASSERT_EQ(outcome.code, 0);
  ASSERT_EQ(outcome.report.value("kind", ""), "result") << outcome.report.dump(2).substr(0, 2000);
}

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
  // The channel delivered every message in order, JSON and bytes alike, vouched JSON text too.
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    if (i) expected += ",";
    expected += (i % 3 == 0 ? "b" : "j") + std::to_string(i);
  }
  EXPECT_EQ(page["channel"], expected);
  // A reply of unvouched text that is not JSON failed on its own; the call beside it came back.
  EXPECT_EQ(page["unvouched"], nlohmann::json({{"reply", "failed"}, {"beside", "0.1.1"}}));
  EXPECT_EQ(page["terminal"], nlohmann::json({{"id", 1}, {"shell", "sh"}}));
  EXPECT_EQ(page["bytesIsBuffer"], true);
  EXPECT_EQ(page["bytes"], nlohmann::json::array({250, 3, 2, 1}));
  EXPECT_EQ(page["objectError"], nlohmann::json({{"type", "not_connected"}, {"host_id", "local"}}));
  EXPECT_EQ(page["aclError"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(page["version"], "0.1.1");
  EXPECT_GT(page["innerSize"]["width"].get<int>(), 0);
  EXPECT_EQ(page["listening"], true);
  EXPECT_EQ(page["event"], nlohmann::json({{"event", "account-changed"}, {"payload", {{"state", "signed_in"}}}}));
  EXPECT_EQ(page["foreignPull"], "refused");
  EXPECT_EQ(page["foreignCommandPull"], "refused");
  EXPECT_EQ(page["afterForeignPull"], "0.1.1");
  // The navigation away was refused, and a script navigation is not handed to the system.
  EXPECT_EQ(page["stillHere"], "palvenor://localhost/index.html");
  EXPECT_EQ(outcome.report["opened"], nlohmann::json::array());
  EXPECT_TRUE(fs::exists(args.shot));
  EXPECT_GT(fs::file_size(args.shot), 1000u);
}

// "0,1,...": the slow page's messages as it lists them when every one came, in order.
namespace {
std::string every_slow_page_message() {
  std::string all;
  for (int i = 0; i < slow_page_messages; ++i) all += (i ? "," : "") + std::to_string(i);
  return all;
}
}  // namespace

// The page runs one batch at a time: what is sent while the page is busy with one waits and
// goes in the next, so that a slow page is never handed a queue of batches.
TEST(Window, MessagesSentWhileThePageIsBusyGoInOneBatch) {
  auto outcome = run_page_scenario("slow");
  SKIP_WITHOUT_DISPLAY(outcome);
  ASSERT_NO_FATAL_FAILURE(expect_result(outcome));
  const auto& page = outcome.report["page"];
  EXPECT_EQ(page["slow"], every_slow_page_message()) << "every message, in order";
  // The first message's batch, then the ones sent meanwhile together (a message sent as the
  // page finishes may go in a third).
  EXPECT_LE(page["batches"].get<int>(), 3) << page.dump();
  // The command sent as the page finished with the first message carried its next pull: its
  // reply came in that pull's answer, behind every message that had waited meanwhile.
  const auto& reply = page["replyBehindWaiting"];
  EXPECT_GT(reply.value("answer", 0), 0) << page.dump();
  EXPECT_EQ(reply.value("answer", 0), reply.value("lastMessageAnswer", -1)) << page.dump();
  EXPECT_GE(reply.value("messages", 0), 2) << page.dump();
}

// A sender pacing itself on the page's taking its messages hears of the batch in the page as it
// is handed over, not at the next pull: what it sends while the page is busy fills the next
// batch.
TEST(Window, APacedSenderFillsTheNextBatchWhileThePageIsBusy) {
  auto outcome = run_page_scenario("paced");
  SKIP_WITHOUT_DISPLAY(outcome);
  ASSERT_NO_FATAL_FAILURE(expect_result(outcome));
  const auto& page = outcome.report["page"];
  EXPECT_EQ(page["slow"], every_slow_page_message()) << "every message, in order";
  EXPECT_LE(page["batches"].get<int>(), 3) << page.dump();
}

// Replies that come while the page is busy wait for it up to a bound; past it a command fails
// with a clear error instead of its reply growing the process, and no call is left unanswered.
TEST(Window, RepliesPastWhatABusyPageMayHaveWaitingFailTheirCommands) {
  auto outcome = run_page_scenario("busy");
  SKIP_WITHOUT_DISPLAY(outcome);
  ASSERT_NO_FATAL_FAILURE(expect_result(outcome));
  const auto& replies = outcome.report["page"]["replies"];
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(big_replies)) << replies.dump();
  int whole = 0, failed = 0;
  for (const auto& r : replies) {
    if (r == big_reply_bytes) ++whole;
    else if (r == "the window is too busy to take this command's reply") ++failed;
    else ADD_FAILURE() << "neither the whole reply nor the error: " << r.dump();
  }
  EXPECT_GE(whole, 1) << replies.dump();
  EXPECT_GE(failed, 1) << replies.dump();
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

TEST(Window, APageThatCrashesOnLoadEndsOnTheErrorPage) {
  const auto data = fresh_data_dir("crash");
  ChildArgs args{"crash", data, artifacts_dir() / "crash.json", {}};
  // Four starts of the page's web process: give a loaded machine its time.
  auto outcome = run_scenario(args, std::chrono::seconds(240));
  SKIP_WITHOUT_DISPLAY(outcome);
  ASSERT_TRUE(outcome.finished) << "the window did not give up in time";
  ASSERT_EQ(outcome.code, 0) << outcome.report.dump();
  EXPECT_EQ(outcome.report.value("kind", ""), "stopped");
  // The first load and the reloads before giving up; never more.
  EXPECT_EQ(outcome.report.value("loads", 0), 1 + palv::fw::PageRecovery::max_reloads);
}

// The page's own road: check, download and install (with its progress channel), restart. The
// restarted process must be the new program, not the replaced one.
TEST(Window, RestartAfterAnUpdateRunsTheNewProgram) {
  const auto data = fresh_data_dir("update");
  const fs::path program = data / "palvenor";
  fs::copy_file("/proc/self/exe", program);
  const std::string new_program = read_all("/proc/self/exe") + std::string(build_mark) + "0.2.0\n";
  auto keys = palv::testkit::MinisignKeys::generate();
  ASSERT_TRUE(keys) << keys.error();
  palv::testkit::MinisignSignOptions sign;
  sign.trusted_comment = "timestamp:1700000000\tfile:" + std::string(update_file) + "\tversion:0.2.0";
  auto signature = keys.value().sign(new_program, sign);
  ASSERT_TRUE(signature) << signature.error();
  std::ofstream(data / "artifact", std::ios::binary) << new_program;
  std::ofstream(data / "update.json")
      << nlohmann::json({{"pubkey", keys.value().public_key_setting()},
                         {"signature", palv::base64_encode(*signature, palv::base64_standard)}})
             .dump();

  ChildArgs args{"update", data, data / "report.json", artifacts_dir() / "updated.png", program};
  // Two starts of the program and a 37 MB download: give a loaded machine its time.
  auto outcome = run_scenario(args, std::chrono::seconds(240));
  SKIP_WITHOUT_DISPLAY(outcome);
  ASSERT_TRUE(outcome.finished);
  ASSERT_EQ(outcome.code, 0) << outcome.report.dump(2);
  ASSERT_EQ(outcome.report.value("kind", ""), "result") << outcome.report.dump(2);
  const auto& page = outcome.report["page"];
  EXPECT_EQ(page["version"], "0.2.0") << "the restarted process runs the installed program";
  EXPECT_EQ(page["restarts"], 1);
  EXPECT_EQ(page["found"], nullptr) << "the new program finds no newer version";
  EXPECT_EQ(page["events"], nlohmann::json({"Started", "Progress", "Finished"}));
  EXPECT_EQ(read_all(program), new_program);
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
