// Provisioning against real processes: scripts run through the stand-in wsl.exe in sandboxed
// distributions, the stand-in gw installed and started there, releases downloaded over
// loopback HTTPS from the release stand-in, and this machine connected through host_connect.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "gateway/manager_teardown.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "gateway/child_process.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"
#include "gateway/standins.hpp"
#include "hosts/hosts.hpp"
#include "hosts/provision.hpp"
#include "hosts/release.hpp"
#include "hosts/service.hpp"
#include "core/wsl.hpp"
#include "hosts/wsl_runner.hpp"
#include "release/release_standin.hpp"

namespace palv::hosts {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Real time that run() grants one coroutine before it ends the whole test program.
constexpr auto wait_limit = std::chrono::seconds(90);
constexpr std::string_view target = "x86_64-unknown-linux-musl";

// Time that jumps to every deadline it is asked to sleep until: the socket wait's 15 s take
// as long as its attempts do.
class FastClock final : public Clock {
 public:
  // Time stands still between sleeps: code that measures with this clock sees just the time it
  // asked to sleep, however long its real work took.
  time_point steady_now() const override {
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  std::int64_t system_now_ms() const override { return 1'700'000'000'000; }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    // The deadline as a distance from start_. A sleep of 500 ms from the start gives 500,000,000
    // ns, stores that as the offset and returns without suspending.
    const auto wanted =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - start_).count();
    auto current = offset_.load();
    // A failed exchange loads the newer offset into `current`, and the loop ends once that is at
    // or past the wanted time. So the clock does not run backwards when two sleepers race, and a
    // deadline in the past changes nothing.
    while (wanted > current && !offset_.compare_exchange_weak(current, wanted)) {
    }
    co_return;
  }

 private:
  time_point start_ = std::chrono::steady_clock::now();
  // Atomic because coroutines on several worker threads may read and move the time at once.
  std::atomic<std::int64_t> offset_{0};
};

// Sets (value) or unsets (none) one environment variable for a scope.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied into a string before the variable changes, as the pointer from
    // getenv may not survive setenv.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A variable that was unset before is unset again and not left empty, since programs can tell
  // the two apart.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would put the old value back a second time, at the end of its own scope.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A file that is missing or cannot be opened gives an empty string and no error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes, bool executable = false) {
  fs::create_directories(path.parent_path());
  // The file is closed at the end of this statement. That matters for scripts and programs: Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A gw that reports a version and does nothing else: it neither serves nor answers `pipe`.
std::string inert_gw(std::string_view version) {
  // For "0.0.9" it prints `gw 0.0.9` on --version. Anything else, `service install` included,
  // exits with 1, so it passes a version check but no socket ever comes from it.
  return "#!/bin/sh\ncase \"$1\" in --version) echo \"gw " + std::string(version) +
         "\"; exit 0;; esac\nexit 1\n";
}

// Leaves a socket file that nobody listens on, as a crashed daemon leaves it.
void leave_dead_socket(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  // The assertions here leave just this function, so a caller has to ask HasFatalFailure before it
  // goes on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has a small fixed size and the path needs room for its closing zero byte too, hence
  // less-than and the size() + 1 below.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind creates the file. There is no listen, and closing the descriptor does not remove the
  // file, so what remains exists but refuses connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// A missing folder gives an empty set: the error code keeps the iterator from throwing, and the
// loop has nothing to visit.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    out.insert(entry.path().filename().string());
  return out;
}

// What each recorded wsl.exe run was, in order; repeated socket attempts count once.
std::vector<std::string> script_kinds(const std::string& record) {
  // The kind is told from marker texts in the script, and the checks run in order with a later
  // match replacing an earlier one. A change to the wording of the scripts must be followed here,
  // or a run shows up as "other".
  std::vector<std::string> kinds;
  for (const auto& entry : testkit::read_wsl_record(record)) {
    // Runs of `sh -s` only; the gateway connection's `gw pipe` runs are not scripts.
    if (!entry.contains("script")) continue;
    const std::string script = entry.value("script", "");
    std::string kind = "other";
    if (script.starts_with("echo GW_UNAME:")) kind = "probe";
    if (script.starts_with("GW_DIR=")) kind = "install";
    if (script.find("service install") != std::string::npos) {
      // A start that first ends a running daemon holds `pkill`; it is counted apart, because it is
      // expected after a new or restored gw but not when the current one is kept.
      kind = script.find("pkill") != std::string::npos ? "start+restart" : "start";
    }
    if (script.find("GW_SOCK=") != std::string::npos) kind = "socket";
    if (script.find("GW_ROLLBACK") != std::string::npos) kind = "rollback";
    // Only neighbouring socket runs merge: probe, socket, socket, socket becomes probe, socket,
    // while two probes in a row stay two.
    if (kinds.empty() || kinds.back() != kind || kind != "socket") kinds.push_back(kind);
  }
  return kinds;
}

// Gives each test a release server, a sandboxed distribution and a runtime of its own. The gateway
// manager is made on first use by manager() and dropped by fresh_distro(), so a test can go
// through several distributions one after another.
class Provisioning : public ::testing::Test {
 protected:
  // PATH belongs to the whole process, so one change serves all tests of the suite.
  static void SetUpTestSuite() { testkit::put_standins_first_on_path(); }

  void SetUp() override {
    auto release = testkit::ReleaseStandIn::start();
    ASSERT_TRUE(release) << release.error();
    release_ = std::move(release).value();
    // Needs release_, whose certificate path it writes into the new home.
    fresh_distro();
  }
  void TearDown() override {
    // The manager is ended while the runtime it works on still exists.
    palv::testing::end_gateway_manager(rt_, manager_);
    for (const char* name : sandbox_variables) ::unsetenv(name);
  }

  // A new sandbox with one empty distribution "default", and wsl.exe pointed at it.
  void fresh_distro() {
    // The manager goes first, so that no connection into the old sandbox is left when that is
    // replaced.
    manager_.reset();
    sandbox_ = std::make_unique<testkit::WslSandbox>();
    distro_ = sandbox_->add_distro("default");
    home_ = distro_ + "/home";
    data_dir_ = home_ + "/.local/share/vantrel-gateway";
    // The distribution's curl and wget trust the release stand-in's certificate.
    write_file(home_ + "/.curlrc", "cacert = \"" + release_->ca_file().string() + "\"\n");
    write_file(home_ + "/.wgetrc", "ca_certificate = " + release_->ca_file().string() + "\n");
    // Cleared before the new values are set: sandbox_->env() may list a variable without a value,
    // and a test case may have set one itself, as the case without a downloader does with
    // WSL_STANDIN_PATH.
    for (const char* name : sandbox_variables) ::unsetenv(name);
    for (const auto& [name, value] : sandbox_->env()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  }
  static constexpr const char* sandbox_variables[] = {"WSL_STANDIN_ROOT", "WSL_STANDIN_RECORD",
                                                      "WSL_STANDIN_PATH", "WSL_STANDIN_MODE",
                                                      "PALVENOR_WSL_DISTRO"};

  // The result points at rt_ and clock_ of this fixture and must not outlive it. With clock_ the
  // waits of the service start cost hardly any real time.
  ProvisionSettings settings() {
    ProvisionSettings s;
    s.runtime = &rt_;
    s.release_origin = release_->origin();
    s.download.update_pubkey = release_->public_key();
    s.download.ca_file = release_->ca_file();
    s.service.clock = &clock_;
    return s;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // co_spawn passes a default-made value beside an exception, so its result type must have a
    // default constructor. The optional provides one for types that have none, such as a result
    // that is either a value or an error.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto f = asio::co_spawn(rt_.executor(), wrapped(std::move(a)), asio::use_future);
    // A coroutine that hangs still uses objects of the test and there is no value to return, so
    // the program ends here and does not unwind beneath it.
    if (f.wait_for(wait_limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    // get() throws again what the coroutine threw. Otherwise the optional is filled, as the
    // wrapper returns a value on each normal path.
    return std::move(*f.get());
  }

  gateway::GatewayManager& manager() {
    if (!manager_) {
      // The connection runs on the real clock, unlike the service wait: its time limits have to
      // cover real processes that answer in real time.
      manager_ = std::make_unique<gateway::GatewayManager>(
          rt_, gateway::GatewayManagerOptions{.clock = &real_clock(), .p2p = {}, .wsl = std::nullopt});
    }
    return *manager_;
  }

  // Takes the string by value, so that the coroutine's frame owns it until it is awaited.
  static asio::awaitable<std::string> fixed_version(std::string v) { co_return v; }

  HostConnectDeps deps() {
    HostConnectDeps d;
    d.manager = &manager();
    const std::string version = testkit::standin_gw_version();
    // The lambda is no coroutine itself; it hands a copy of the version to one. A coroutine lambda
    // would read its capture through the lambda object, which may be gone by the time it runs.
    d.expected_version = [version] { return fixed_version(version); };
    const ProvisionSettings s = settings();
    d.provision = [s](std::string wanted) { return provision_wsl(std::move(wanted), s); };
    // This and the next one just record the call, so that a test can tell how often and for which
    // host the follow-up work was asked for.
    d.start_endpoint_task = [this] { ++endpoint_tasks_; };
    d.start_account_link = [this](std::string id) { account_links_.push_back(std::move(id)); };
    return d;
  }

  Status publish_standin() {
    return release_->publish(testkit::standin_gw_version(), target, testkit::standin_gw_path());
  }

  // Starts the data directory's gw as a supervised daemon, as an earlier session left it.
  void start_daemon() {
    // Expects bin/gw to be in place already. `service install` returns once the daemon is set
    // going, and the socket is checked right after its exit, so a caller may count on a live
    // gateway from here on.
    auto child =
        testkit::ChildProcess::start({.argv = {data_dir_ + "/bin/gw", "service", "install"},
                                      .env = {{"GW_DATA_DIR", data_dir_}, {"HOME", home_}},
                                      .stderr_path = ""});
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child.value()->wait_exit(20s), 0);
    ASSERT_TRUE(fs::exists(data_dir_ + "/gw.sock"));
  }

  // Order matters for the end of a test: members go in reverse, so manager_ goes before rt_, and
  // rt_ with its worker threads before the clock that they may still read.
  FastClock clock_;
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  std::unique_ptr<testkit::ReleaseStandIn> release_;
  std::unique_ptr<testkit::WslSandbox> sandbox_;
  std::string distro_, home_, data_dir_;
  std::unique_ptr<gateway::GatewayManager> manager_;
  int endpoint_tasks_ = 0;
  std::vector<std::string> account_links_;
};

// ---- the WSL command runner ----

TEST_F(Provisioning, RunWslStatusOutputAndFailures) {
  // When a script fails and wrote nothing to stderr, its stdout is given as stderr too, so that
  // there is a text to explain: `echo boom; exit 1` gives "boom\n" in both. With exit 0, or with a
  // stderr of its own, nothing is copied. The last case sends 1 MiB, more than a pipe holds, to a
  // program that leaves without reading; the broken write must not hide its status 4.
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::string script;
    std::uint32_t status;
    std::string out, err;
  } cases[] = {
      {"exit 1, words on stdout only", std::nullopt, "echo boom; exit 1", 1, "boom\n", "boom\n"},
      {"exit 0, stderr stays empty", std::nullopt, "echo fine", 0, "fine\n", ""},
      {"both streams", std::nullopt, "echo a; echo b >&2; exit 2", 2, "a\n", "b\n"},
      {"the sandbox's home", std::nullopt, "printf %s \"$HOME\"", 0, "", ""},
      {"wsl.exe exits without reading its input", "exit:4", std::string(1 << 20, '#'), 4, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar mode("WSL_STANDIN_MODE", c.mode);
    auto r = run(run_wsl(c.script, 20s));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    // The expected text is the sandbox's home, which is compared here and not kept in the table.
    // It has no newline because the script uses printf.
    if (std::string_view(c.name) == "the sandbox's home") {
      EXPECT_EQ(r->stdout, home_);
      continue;
    }
    EXPECT_EQ(r->stdout, c.out);
    EXPECT_EQ(r->stderr, c.err);
  }
  // The distribution option comes first, untrimmed.
  {
    // The name has blanks at both ends, and the run below must find the distribution under exactly
    // this name.
    sandbox_->add_distro(" x ");
    EnvVar distro("PALVENOR_WSL_DISTRO", " x ");
    ASSERT_TRUE(run(run_wsl("true", 20s)));
    auto record = testkit::read_wsl_record(sandbox_->record_path());
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back()["argv"], Json::array({"wsl.exe", "-d", " x ", "-e", "sh", "-s"}));
    // Asks wsl.exe to write its own messages as UTF-8; its default is UTF-16, which would not
    // match the texts looked for.
    EXPECT_EQ(record.back()["env"]["WSL_UTF8"], "1");
  }
  // No distribution: wsl.exe's own text, explained.
  {
    EnvVar mode("WSL_STANDIN_MODE", "not_installed");
    auto r = run(run_wsl("true", 20s));
    ASSERT_TRUE(r);
    // wsl.exe did start here, so this is a finished run with a status and not an error. Turning
    // its words into a message is a step of its own, done by describe_wsl_error.
    EXPECT_EQ(r->status, 255u);
    EXPECT_EQ(describe_wsl_error(r->stderr).message, wsl_not_installed_text);
  }
}

TEST_F(Provisioning, RunWslMissingProgramAndDeadline) {
  {
    testkit::TempDir empty("palv-nopath");
    EnvVar path("PATH", empty.path());
    // With no wsl.exe on PATH nothing can start, so this is an error and not a status, but with
    // the same text as a wsl.exe that finds no distribution.
    auto r = run(run_wsl("true", 20s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, wsl_not_installed_text);
    EXPECT_FALSE(r.error().needs_interactive);
  }
  // Output beyond the cap ends the run instead of growing without bound.
  {
    // A deadline far beyond the time the cap needs, so that a loaded machine cannot hit it.
    auto r = run(run_wsl("head -c 16777217 /dev/zero; sleep 30", 120s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "wsl.exe failed: its output is larger than 16777216 bytes");
  }
  // The deadline ends what the script started too, not only wsl.exe.
  {
    // The shell writes the pid of the background sleep to a file and then waits for it, so that
    // two processes are alive at the deadline and the test can look for the inner one afterwards.
    auto r = run(run_wsl("sleep 37.25 & echo $! > \"$HOME/sleep.pid\"; wait", 1200ms));
    ASSERT_FALSE(r);
    // The limit is told in whole seconds, rounded down: 1200 ms reads as 1s.
    EXPECT_TRUE(r.error().message.starts_with("WSL did not answer within 1s")) << r.error().message;
    const pid_t sleeper = std::stoi(read_file(home_ + "/sleep.pid"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The state letter stands two characters after the last ')', as in `(sleep) S`. A missing stat
    // means that the process is gone, and Z that it has ended and waits to be collected; both
    // count as not running.
    auto running = [&] {
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string text;
      if (!std::getline(stat, text)) return false;
      const auto close = text.rfind(')');
      return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
    };
    while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running()) << "the script's sleep outlived the deadline";
    // Keeps a failed test from leaving the sleep behind on the machine.
    if (running()) ::kill(sleeper, SIGKILL);
  }
  // A child still running at the deadline is killed, not left behind.
  EnvVar mode("WSL_STANDIN_MODE", "hang");
  auto r = run(run_wsl("true", 1200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "WSL did not answer within 1s \u2014 run `wsl` once in a terminal to check the distro "
            "starts, then try again");
  auto record = testkit::read_wsl_record(sandbox_->record_path());
  ASSERT_FALSE(record.empty());
  const pid_t pid = record.back()["pid"].get<pid_t>();
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has collected still exists, so this also waits for the child to be reaped.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the hung wsl.exe is still running";
}

TEST_F(Provisioning, SelfUpdateOfTheRecordedGateway) {
  const WslGateway recorded{testkit::standin_gw_path(), data_dir_};
  // Exactly one of reply and error is set. On success the trimmed stdout is the reply, and an
  // empty one is fine. On failure both streams make the message: "a" and "b" become "a\nb", " b\n"
  // alone becomes "b", and with no words at all the exit code is named.
  struct Case {
    const char* name;
    Json scenario;
    std::optional<std::string> reply, error;
  } cases[] = {
      {"trimmed output", {{"stdout", "  updated\n"}, {"exit", 0}}, "updated", std::nullopt},
      {"no output", {{"stdout", ""}, {"exit", 0}}, "", std::nullopt},
      {"both streams", {{"stdout", "a"}, {"stderr", "b"}, {"exit", 1}}, std::nullopt, "a\nb"},
      {"stderr alone", {{"stdout", ""}, {"stderr", " b\n"}, {"exit", 1}}, std::nullopt, "b"},
      {"no output, exit 3",
       {{"stdout", ""}, {"stderr", ""}, {"exit", 3}},
       std::nullopt,
       "gw self-update failed (exit code: 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_scenario(data_dir_, {{"self_update", c.scenario}});
    auto r = run(self_update_wsl_gateway(recorded));
    if (c.reply) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value(), *c.reply);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  auto record = testkit::read_wsl_record(sandbox_->record_path());
  ASSERT_FALSE(record.empty());
  // The gw is started directly and not through `sh -s`, and there is no `-d` since no distribution
  // is chosen.
  EXPECT_EQ(record.back()["argv"],
            Json::array({"wsl.exe", "-e", testkit::standin_gw_path(), "self-update"}));
}

// ---- service start and socket wait ----

TEST_F(Provisioning, ServiceStartAndSocketWait) {
  write_file(data_dir_ + "/bin/gw", read_file(testkit::standin_gw_path()), true);
  // The folder is written with $HOME unexpanded and is resolved by the shell inside the
  // distribution. The wait below returns the resolved path, which is why it equals data_dir_ +
  // "/gw.sock".
  const std::string gw = std::string(default_gw_data_dir) + "/bin/gw";
  ServiceTimings timings;
  // The 15 s of the socket wait pass on this clock; the runs themselves still take real time.
  timings.clock = &clock_;
  {
    // Each capture lives in a block of its own, so the second one cannot find the event of the
    // first start.
    LogCapture capture;
    auto started = run(start_gw_service_wsl(gw, std::string(default_gw_data_dir), false, timings));
    ASSERT_TRUE(started) << started.error().message;
    auto event = capture.find("gateway daemon started");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->field("how"), "supervised");
    EXPECT_EQ(event->field("machine"), "WSL");
  }
  auto found = run(wait_gw_socket_wsl(gw, std::string(default_gw_data_dir), timings));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found.value(), data_dir_ + "/gw.sock");
  // A daemon that already answers is kept when the service cannot be installed.
  testkit::write_scenario(data_dir_, {{"service_install", {{"mode", "fail"}}}});
  {
    LogCapture capture;
    // The daemon of the first start is still up. The service install now fails, but since the
    // gateway answers the start succeeds and is logged as "running", not "supervised".
    ASSERT_TRUE(run(start_gw_service_wsl(gw, std::string(default_gw_data_dir), false, timings)));
    ASSERT_TRUE(capture.find("gateway daemon started"));
    EXPECT_EQ(capture.find("gateway daemon started")->field("how"), "running");
  }
  // A socket that never shows up: the path as passed, and 15 s.
  auto missing = run(wait_gw_socket_wsl(gw, "$HOME/nowhere", timings));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "gw service installed on WSL but its socket ($HOME/nowhere/gw.sock) never appeared "
            "within 15s \u2014 "
            "check `gw service status` there");
  // The full wait is made of many attempts, each a wsl.exe run of its own; the jumping clock
  // shortens the pauses between them, not their number.
  EXPECT_GE(testkit::read_wsl_record(sandbox_->record_path()).size(), 30u);
  // A runner failure ends the wait at once.
  EnvVar mode("WSL_STANDIN_MODE", "hang");
  const std::size_t runs_before = testkit::read_wsl_record(sandbox_->record_path()).size();
  // 300 ms of real time for one run, told as 0s because the seconds are rounded down.
  timings.run_limit = 300ms;
  auto hung = run(wait_gw_socket_wsl(gw, std::string(default_gw_data_dir), timings));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().message.starts_with("WSL did not answer within 0s"))
      << hung.error().message;
  // One more run and no second try: a missing socket may still appear, but a WSL that does not
  // answer would cost the run limit again on each attempt.
  EXPECT_EQ(testkit::read_wsl_record(sandbox_->record_path()).size(), runs_before + 1);
}

// ---- release download and verification ----

TEST_F(Provisioning, ReleaseDownloadRefusals) {
  const std::string version = "9.9.9";
  const std::string url = release_->archive_url(version, target);
  const std::string gw = testkit::standin_gw_path();
  using testkit::ReleaseVariant;
  // Where the trusted comment names the release's file or version, they are the asked ones.
  const std::string archive_file = "gw-daemon-" + std::string(target) + ".tar.xz";
  // The trusted comment has two fields with a tab between them, for example
  // `file:gw-daemon-x86_64-unknown-linux-musl.tar.xz`, then `version:9.9.9`. It is covered by the
  // signature, so an altered one is refused.
  const auto signed_for = [&](const std::string& v) { return "file:" + archive_file + "\tversion:" + v; };
  // Makes the download compare the names in the trusted comment with these. The cases that do not
  // use it leave both options at their defaults.
  const auto bind_subject = [&](ReleaseDownloadOptions& o) {
    o.archive_name = archive_file;
    o.version = version;
  };
  // arrange prepares the server and configure, when set, changes the options. The message is
  // checked by its two ends because what lies between is not fixed, such as the key ids of a key
  // mismatch.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string url;
    std::function<void(ReleaseDownloadOptions&)> configure;
    std::string prefix, suffix;  // of the message; both empty: accepted
  } cases[] = {
      {"signed", [&] { ASSERT_TRUE(release_->publish(version, target, gw)); }, url, nullptr, "",
       ""},
      {"legacy signature",
       [&] {
         ASSERT_TRUE(release_->publish(version, target, gw, {.variant = ReleaseVariant::legacy}));
       },
       url, nullptr, "", ""},
      {"no signature",
       [&] {
         ASSERT_TRUE(
             release_->publish(version, target, gw, {.variant = ReleaseVariant::unsigned_release}));
       },
       url, nullptr,
       url + " has no signature \u2014 refusing (this app only installs signed gw releases)", ""},
      {"build key unusable", [&] { ASSERT_TRUE(release_->publish(version, target, gw)); }, url,
       [](ReleaseDownloadOptions& o) { o.update_pubkey = "RWQnot-a-key"; },
       "this build's GW_UPDATE_PUBKEY is not a minisign public key: ", ""},
      {"signature file unparseable",
       [&] {
         ASSERT_TRUE(release_->publish(version, target, gw,
                                       {.variant = ReleaseVariant::malformed_signature}));
       },
       url, nullptr, "the signature for " + url + " is not a minisign signature: ", ""},
      {"bad signature",
       [&] {
         ASSERT_TRUE(
             release_->publish(version, target, gw, {.variant = ReleaseVariant::bad_signature}));
       },
       url, nullptr, "signature check failed for " + url + ": the signature does not match the file",
       " \u2014 refusing"},
      {"key id mismatch",
       [&] {
         ASSERT_TRUE(
             release_->publish(version, target, gw, {.variant = ReleaseVariant::wrong_key}));
       },
       url, nullptr, "signature check failed for " + url + ": signed with key ",
       " \u2014 refusing"},
      {"one byte changed",
       [&] {
         ASSERT_TRUE(release_->publish(version, target, gw, {.variant = ReleaseVariant::tampered}));
       },
       url, nullptr, "signature check failed for " + url + ": the signature does not match the file",
       " \u2014 refusing"},
      {"trusted comment changed",
       [&] {
         ASSERT_TRUE(
             release_->publish(version, target, gw, {.variant = ReleaseVariant::altered_comment}));
       },
       url, nullptr,
       "signature check failed for " + url + ": the trusted comment does not match its global signature",
       " \u2014 refusing"},
      {"signed for its file and version",
       [&] {
         ASSERT_TRUE(release_->publish(version, target, gw, {.trusted_comment = signed_for(version)}));
       },
       url, bind_subject, "", ""},
      {"signed for another version",
       [&] {
         ASSERT_TRUE(release_->publish(version, target, gw, {.trusted_comment = signed_for("0.0.9")}));
       },
       url, bind_subject,
       "signature check failed for " + url + ": the signature is for version 0.0.9, not " + version +
           " \u2014 refusing",
       ""},
      {"signed for another file (minisign's own comment names the file)",
       [&] { ASSERT_TRUE(release_->publish(version, target, gw)); }, url,
       [&](ReleaseDownloadOptions& o) {
         // Starts from the right names and then changes the file, so that the refusal is about the
         // file.
         bind_subject(o);
         o.archive_name = "gw-daemon-other.tar.xz";
       },
       "signature check failed for " + url + ": the signature is for the file \"" + archive_file +
           "\", not \"gw-daemon-other.tar.xz\" \u2014 refusing",
       ""},
      {"archive over its cap",
       [&] {
         // One byte over the cap of 65,536 set below, the smallest size that must be refused.
         ASSERT_TRUE(release_->publish(
             version, target, gw, {.variant = ReleaseVariant::oversize, .oversize_bytes = 65'537}));
       },
       url, [](ReleaseDownloadOptions& o) { o.archive_cap = 65'536; },
       url + " is larger than 65536 bytes \u2014 refusing", ""},
      {"archive exactly at its cap is read",
       [&] {
         // Exactly at the cap the size is accepted, and the run gets as far as the next check:
         // this release has no signature, and that message shows that the size was not the reason.
         ASSERT_TRUE(release_->publish(
             version, target, gw, {.variant = ReleaseVariant::oversize, .oversize_bytes = 65'536}));
       },
       url, [](ReleaseDownloadOptions& o) { o.archive_cap = 65'536; }, url + " has no signature",
       ""},
      {"signature over its cap", [&] { ASSERT_TRUE(release_->publish(version, target, gw)); }, url,
       [](ReleaseDownloadOptions& o) { o.signature_cap = 16; },
       url + ".minisig is larger than 16 bytes \u2014 refusing", ""},
      {"archive missing", [] {}, release_->archive_url("0.0.0", target), nullptr,
       "could not download " + release_->archive_url("0.0.0", target) +
           ": HTTP 404 Not Found \u2014 check that the release exists",
       ""},
      {"signature answers 500",
       [&] {
         ASSERT_TRUE(release_->publish(version, target, gw));
         // A queued answer takes the place of the published signature. A server that fails is
         // reported as a failed download and not as an unsigned release, which has its own
         // message.
         release_->http().enqueue("GET", release_->archive_path(version, target) + ".minisig",
                                  {.status = 500});
       },
       url, nullptr,
       "could not download " + url +
           ".minisig: HTTP 500 Internal Server Error \u2014 check that the release exists",
       ""},
      {"http URL", [] {}, "http://127.0.0.1:1/gw.tar.xz", nullptr,
       "http://127.0.0.1:1/gw.tar.xz is not an https:// URL \u2014 refusing", ""},
      {"HTTPS in capitals", [] {}, "HTTPS://127.0.0.1:1/gw.tar.xz", nullptr,
       "HTTPS://127.0.0.1:1/gw.tar.xz is not an https:// URL \u2014 refusing", ""},
      {"redirect to http",
       [&] { release_->redirect("/moved.tar.xz", "http://127.0.0.1:1/gw.tar.xz"); },
       release_->origin() + "/moved.tar.xz", nullptr,
       "could not download " + release_->origin() +
           "/moved.tar.xz: redirected to a URL that is not https \u2014 refusing",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases publish at the same address, so each replaces the release of the one before. The
    // missing archive therefore asks for version 0.0.0, which no case publishes.
    c.arrange();
    ReleaseDownloadOptions options{.update_pubkey = release_->public_key(),
                                   .ca_file = release_->ca_file()};
    if (c.configure) c.configure(options);
    const std::size_t requests_before = release_->requests().size();
    LogCapture capture;
    auto r = run(download_gw_release(rt_, c.url, options));
    if (c.prefix.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // The result is the SHA-256 of the archive as served. Provisioning relies on it: the
      // distribution downloads the archive itself, and its bytes must match the ones verified
      // here.
      EXPECT_EQ(r.value(), sha256_hex(*release_->served_archive(version, target)));
      auto event = capture.find("release archive signature verified");
      ASSERT_TRUE(event);
      EXPECT_EQ(event->field("url"), c.url);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    // Cases whose prefix holds the whole fixed text leave the suffix empty; each string ends with
    // the empty one, so this line then adds nothing.
    EXPECT_TRUE(r.error().message.ends_with(c.suffix)) << r.error().message;
    EXPECT_FALSE(capture.find("release archive signature verified"));
    // Covers the capital HTTPS too, since the comparison is by exact letters. Such a URL is
    // refused before a request is made.
    if (!c.url.starts_with("https://")) {
      EXPECT_EQ(release_->requests().size(), requests_before);
    }
  }
  // An https redirect is followed; the signature is looked up beside the asked URL.
  ASSERT_TRUE(release_->publish(version, target, gw));
  release_->redirect("/gw/latest.tar.xz", release_->archive_path(version, target));
  // The signature's address is the asked one plus `.minisig`, here /gw/latest.tar.xz.minisig, and
  // not the target of the archive's redirect. It needs a redirect of its own, or the release would
  // look unsigned.
  release_->redirect("/gw/latest.tar.xz.minisig", url + ".minisig");
  auto followed =
      run(download_gw_release(rt_, release_->origin() + "/gw/latest.tar.xz",
                              ReleaseDownloadOptions{.update_pubkey = release_->public_key(),
                                                     .ca_file = release_->ca_file()}));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed.value(), sha256_hex(*release_->served_archive(version, target)));
}

// ---- connecting this machine, over the states a distribution can be in ----

TEST_F(Provisioning, ConnectThisMachineOverDistroStates) {
  const std::string version = testkit::standin_gw_version();
  const std::string standin = read_file(testkit::standin_gw_path());
  const std::string older = inert_gw("0.0.9");
  const std::string url = release_->archive_url(version, target);
  // A function and not a string, because data_dir_ changes with each fresh_distro(). The arrange
  // functions read distro_ and data_dir_ late for the same reason.
  const auto bin = [this] { return data_dir_ + "/bin"; };
  // The message shows the folder as it was passed, with $HOME unexpanded.
  const std::string never_appeared =
      "gw service installed on WSL but its socket ($HOME/.local/share/vantrel-gateway/gw.sock) "
      "never appeared within "
      "15s \u2014 check `gw service status` there";

  // One state of the distribution, and what must be left afterwards: the scripts that ran in
  // order, whether an archive was requested, and the exact bytes of the gw and of its backup.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> error;  // none: connected with `label`
    std::vector<std::string> scripts;
    bool downloads;
    std::set<std::string> bin_files;
    std::string gw_bytes;    // of bin/gw (empty: no such file)
    std::string prev_bytes;  // of bin/gw.prev
  };
  // The script lists show the path taken. The first probe tells platform, version and whether the
  // gateway answers; a current gw skips the install, and a live one skips the start too. After an
  // install a second probe checks what the new gw reports. A failure from there on leads to a
  // rollback, and the service is started again if there was a previous gw to put back.
  const Case cases[] = {
      {"fresh: download, verify, install, start, socket",
       [&] { ASSERT_TRUE(publish_standin()); },
       std::nullopt,
       {"probe", "install", "probe", "start+restart", "socket"},
       true,
       {"gw"},
       standin,
       ""},
      {"current and live: kept",
       [&] {
         // The daemon is started from this file, so it has to be written first.
         write_file(bin() + "/gw", standin, true);
         start_daemon();
       },
       std::nullopt,
       {"probe", "socket"},
       false,
       {"gw"},
       standin,
       ""},
      {"current and not live: started",
       [&] { write_file(bin() + "/gw", standin, true); },
       std::nullopt,
       {"probe", "start", "socket"},
       false,
       {"gw"},
       standin,
       ""},
      {"older and not live: reinstalled",
       [&] {
         // The new release must be on the server for the old gw to be replaced; the old one is
         // then kept as gw.prev.
         ASSERT_TRUE(publish_standin());
         write_file(bin() + "/gw", older, true);
       },
       std::nullopt,
       {"probe", "install", "probe", "start+restart", "socket"},
       true,
       {"gw", "gw.prev"},
       standin,
       older},
      {"unknown platform",
       [&] { write_file(distro_ + "/bin/uname", "#!/bin/sh\necho Linux armv7l\n", true); },
       "no gw release for WSL's platform (`Linux armv7l`) \u2014 gw is published for macOS and "
       "Linux on x86_64 and arm64",
       {"probe"},
       false,
       {},
       "",
       ""},
      {"no downloader",
       [&] {
         ASSERT_TRUE(publish_standin());
         // The install script finds just these tools, and none of them can download. An archive
         // request is still expected, because this app fetches and verifies the archive itself
         // before the script runs.
         for (const char* tool : {"uname", "mktemp", "rm"})
           ASSERT_TRUE(sandbox_->link_tool("default", tool));
         ::setenv("WSL_STANDIN_PATH", "", 1);
       },
       "WSL has neither `curl` nor `wget` to download gw with: GW_ERR:downloader",
       {"probe", "install"},
       true,
       {},
       "",
       ""},
      {"installed but never comes up, no previous gw",
       [&] { ASSERT_TRUE(release_->publish(version, target, fs::path(distro_) / "dead-gw")); },
       never_appeared,
       {"probe", "install", "probe", "start+restart", "socket", "rollback"},
       true,
       {"gw"},
       inert_gw(version),
       ""},
      {"installed but never comes up, previous gw put back",
       [&] {
         ASSERT_TRUE(release_->publish(version, target, fs::path(distro_) / "dead-gw"));
         // A previous gw with other bytes than the new one, so that bin/gw shows which of the two
         // is there at the end. The rollback moves it back, so no gw.prev remains.
         write_file(bin() + "/gw", older, true);
       },
       never_appeared + " (the previous gw was put back and its service started again)",
       {"probe", "install", "probe", "start+restart", "socket", "rollback", "start+restart"},
       true,
       {"gw"},
       older,
       ""},
      {"a leftover socket nobody listens on is no success",
       [&] {
         ASSERT_TRUE(release_->publish(version, target, fs::path(distro_) / "dead-gw"));
         write_file(bin() + "/gw", older, true);
         // The socket file is there from the start. A wait that looked for the file alone would
         // report success; it has to get an answer.
         leave_dead_socket(data_dir_ + "/gw.sock");
       },
       never_appeared + " (the previous gw was put back and its service started again)",
       {"probe", "install", "probe", "start+restart", "socket", "rollback", "start+restart"},
       true,
       {"gw"},
       older,
       ""},
      {"a signed older release at the wanted address is not kept",
       [&] {
         write_file(distro_ + "/old-gw", inert_gw("0.0.9"), true);
         ASSERT_TRUE(release_->publish(version, target, fs::path(distro_) / "old-gw"));
         // Three versions are in play: the wanted one, 0.0.9 in the archive and 0.0.8 on the
         // machine. The signature is good, so it is the second probe that catches 0.0.9, before
         // any start; 0.0.8 in bin/gw at the end proves the rollback.
         write_file(bin() + "/gw", inert_gw("0.0.8"), true);
       },
       "the gw downloaded from " + url + " reports version 0.0.9, not " + version +
           " \u2014 refusing to run another gw than the one this app needs (the previous gw was put back "
           "and its service started again)",
       {"probe", "install", "probe", "rollback", "start+restart"},
       true,
       {"gw"},
       inert_gw("0.0.8"),
       ""},
      {"a release signed for another version is refused before it reaches the machine",
       [&] {
         // The gw inside is the right one, but the signed comment names 0.0.9. This app refuses it
         // after its own download, so the probe is the only script and the installed gw is
         // untouched.
         ASSERT_TRUE(release_->publish(
             version, target, testkit::standin_gw_path(),
             {.trusted_comment = "file:gw-daemon-" + std::string(target) + ".tar.xz\tversion:0.0.9"}));
         write_file(bin() + "/gw", inert_gw("0.0.8"), true);
       },
       "signature check failed for " + url + ": the signature is for version 0.0.9, not " + version +
           " \u2014 refusing",
       {"probe"},
       true,
       {"gw"},
       inert_gw("0.0.8"),
       ""},
      {"the machine downloads other bytes than this app verified",
       [&] {
         // The client's download gets the signed archive; the machine's own gets other bytes.
         ASSERT_TRUE(release_->publish(version, target, fs::path(distro_) / "dead-gw"));
         // Copied before the next publish, which puts another archive at the same address.
         const std::string other = *release_->served_archive(version, target);
         ASSERT_TRUE(publish_standin());
         // Queued answers go out in order: the first request, from this app, gets the signed
         // archive, and the second, from the distribution, gets the other bytes, whose SHA-256
         // does not match.
         release_->http().enqueue("GET", release_->archive_path(version, target),
                                  {.body = *release_->served_archive(version, target)});
         release_->http().enqueue("GET", release_->archive_path(version, target), {.body = other});
       },
       "the gw archive WSL downloaded from " + url +
           " is not the one this app verified (checksum mismatch): GW_ERR:checksum",
       {"probe", "install"},
       true,
       {},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a distribution, a gateway registry and a record of its own.
    fresh_distro();
    // Written before arrange runs, because several cases publish this file. It reports the wanted
    // version but does not serve, so it passes the second probe and fails at the socket.
    write_file(distro_ + "/dead-gw", inert_gw(version), true);
    // A made-up earlier gateway: after a failure it must still be recorded, after a success it
    // must be replaced.
    manager().set_wsl_gateway({"/before/bin/gw", "/before"});
    endpoint_tasks_ = 0;
    account_links_.clear();
    c.arrange();
    // A failed ASSERT inside arrange returns from that function alone; without this check the case
    // would go on with a half-prepared distribution.
    if (::testing::Test::HasFatalFailure()) return;
    // The release server is shared by all cases, so only the requests after this point belong to
    // this one.
    const std::size_t requests_before = release_->requests().size();

    auto reply = run(host_connect("local", deps()));

    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, *c.error);
      EXPECT_FALSE(reply.error().needs_interactive);
      // A failed connect leaves no trace in the app: the old record stays, no follow-up work is
      // asked for, and `local` is no target for requests.
      EXPECT_EQ(manager().wsl_gateway(), (WslGateway{"/before/bin/gw", "/before"}));
      EXPECT_EQ(endpoint_tasks_, 0);
      EXPECT_TRUE(account_links_.empty());
      EXPECT_FALSE(run(gateway::gateway_target(manager(), "local")));
    } else {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply.value(), "wsl:" + data_dir_ + "/gw.sock");
      // What is recorded are the resolved paths inside the distribution, not the $HOME form that
      // the scripts were given.
      EXPECT_EQ(manager().wsl_gateway(), (WslGateway{data_dir_ + "/bin/gw", data_dir_}));
      EXPECT_EQ(endpoint_tasks_, 1);
      EXPECT_EQ(account_links_, std::vector<std::string>{"local"});
      // Connected: a request goes through host `local` to the gw inside the distribution.
      auto status = run(gateway::gateway_request(manager(), "local", "system.status",
                                                 Json::object(), std::nullopt));
      EXPECT_TRUE(status) << gateway::gw_error_display(status.error());
      EXPECT_TRUE(fs::exists(data_dir_ + "/gw.sock"));
    }
    EXPECT_EQ(script_kinds(sandbox_->record_path()), c.scripts);
    const auto requests = release_->requests();
    // Requests of this app and of the distribution's own curl both count. The signature's path
    // ends in .minisig, so it does not match.
    const bool downloaded =
        std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(requests_before), requests.end(),
                    [&](const testkit::RecordedRequest& r) { return r.path.ends_with(".tar.xz"); });
    EXPECT_EQ(downloaded, c.downloads);
    EXPECT_EQ(names_in(bin()), c.bin_files);
    EXPECT_EQ(fs::exists(bin() + "/gw") ? read_file(bin() + "/gw") : "", c.gw_bytes);
    EXPECT_EQ(fs::exists(bin() + "/gw.prev") ? read_file(bin() + "/gw.prev") : "", c.prev_bytes);
    manager_.reset();
  }
}

TEST_F(Provisioning, HostConnectRefusesOtherHostsAndSerialisesCalls) {
  // The id must be exactly `local`: another case, a leading blank or an id of another kind is
  // refused, and as the empty record below shows, before any script runs.
  for (const char* id : {"Local", " local", "p2p:0123abcd"}) {
    SCOPED_TRACE(id);
    auto reply = run(host_connect(id, deps()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, unknown_host_text(id));
  }
  EXPECT_TRUE(testkit::read_wsl_record(sandbox_->record_path()).empty());

  // Two calls at once on a distribution whose gw answers: two provisionings, one after the other.
  write_file(data_dir_ + "/bin/gw", read_file(testkit::standin_gw_path()), true);
  start_daemon();
  // The dependencies are a parameter and not a capture, so the coroutine's frame owns them while
  // it runs. The optional serves the same purpose as in run().
  auto body =
      [](HostConnectDeps d) -> asio::awaitable<std::optional<Result<std::string, HostError>>> {
    co_return co_await host_connect("local", std::move(d));
  };
  // Spawned directly, since run() would wait for the first call before the second could begin.
  auto first = asio::co_spawn(rt_.executor(), body(deps()), asio::use_future);
  auto second = asio::co_spawn(rt_.executor(), body(deps()), asio::use_future);
  ASSERT_EQ(first.wait_for(wait_limit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(wait_limit), std::future_status::ready);
  EXPECT_TRUE(*first.get());
  EXPECT_TRUE(*second.get());
  // Calls that overlapped would give probe, probe, socket, as neighbouring socket runs merge. The
  // clean alternation shows that the second call began its probe after the first had its socket.
  EXPECT_EQ(script_kinds(sandbox_->record_path()),
            (std::vector<std::string>{"probe", "socket", "probe", "socket"}));
  // The second call is not folded into the first: each one finishes its own follow-up work.
  EXPECT_EQ(account_links_.size(), 2u);
  EXPECT_TRUE(run(gateway::gateway_target(manager(), "local")));
}

}  // namespace
}  // namespace palv::hosts
