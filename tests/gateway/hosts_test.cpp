/*
 * Runs real processes to pin down how the gateway's host helpers behave: the `wsl.exe` command
 * line, child spawning and killing, the recorded WSL gateway, and the version lookup of the `gw`
 * file. The child tests start `/bin/sh` and judge the outcome through `/proc`, process groups and
 * exit codes, so they need Linux. The `gw` tests share a fixture that points the lookup at a
 * temporary folder and clears its cache, since both settings are process-wide and would otherwise
 * carry over between tests.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/process.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"

namespace palv {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset, while spaces inside or around a name are passed on untouched.
// The variable changes between cases in one process, so the command must read it on each call.
TEST(WslCommand, DistroOptionComesFirstAndUtf8IsAsked) {
  struct Case {
    const char* distro;  // null: unset
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"Debian", {"-d", "Debian"}},
      {" Deb ian ", {"-d", " Deb ian "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distro ? c.distro : "<unset>");
    if (c.distro) {
      ::setenv("PALVENOR_WSL_DISTRO", c.distro, 1);
    } else {
      ::unsetenv("PALVENOR_WSL_DISTRO");
    }
    const Command cmd = wsl_command();
    EXPECT_EQ(cmd.program, "wsl.exe");
    EXPECT_EQ(cmd.args, c.args);
    EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{{"WSL_UTF8", "1"}}));
  }
  ::unsetenv("PALVENOR_WSL_DISTRO");
}

// Reads a pipe to its end.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // Zero means end of file, which comes only when all copies of the pipe's write end are closed; a
  // background job still holding one would keep this loop waiting.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True once `pid` has ended (gone, or a zombie waiting for its new parent), within 10 s.
bool ends_soon(pid_t pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The process name sits in parentheses and may itself contain `)` or spaces, so the search
    // runs from the right. In `42 (sh) Z 1` the last `)` is at index 6 and the state letter at 8.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ChildProcess, InheritsOnlyTheStandardStreams) {
  // A descriptor of this process without close-on-exec, as libraries leave them.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would coincide with a standard stream and the check would prove nothing.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // `$$` is the shell's own pid, so it looks at its own descriptors. The closing `true` keeps the
  // exit code 0 when the last `test` finds nothing.
  auto child = spawn(Command{"/bin/sh", {"-c", "for n in 0 1 2 " + fd + "; do test -e /proc/$$/fd/$n && echo $n; done; true"}, {}},
                     SpawnOptions{.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null});
  ASSERT_TRUE(child.ok()) << child.error();
  const std::string listed = read_all(child->stdout_fd());
  EXPECT_EQ(child->wait().value(), 0);
  ::close(leaked);
  EXPECT_EQ(listed, "0\n1\n2\n");
}

TEST(ChildProcess, KillEndsWhatTheChildStarted) {
  struct Case {
    const char* name;
    bool waited_first;  // the child exits first and leaves its background job running
  };
  for (const Case c : {Case{"killed while running", false}, Case{"group of an exited child", true}}) {
    SCOPED_TRACE(c.name);
    // Both scripts print the pid of the background `sleep`; only the one ending in `wait` leaves
    // the shell alive to be killed.
    const char* script = c.waited_first ? "sleep 300 >/dev/null 2>&1 & echo $!" : "sleep 300 >/dev/null 2>&1 & echo $!; wait";
    auto child = spawn(Command{"/bin/sh", {"-c", script}, {}},
                       SpawnOptions{.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null, .kill_on_drop = true});
    ASSERT_TRUE(child.ok()) << child.error();
    std::string line;
    char ch = 0;
    while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
    const pid_t grandchild = static_cast<pid_t>(std::stol(line));
    ASSERT_EQ(::getpgid(grandchild), child->pid());  // the child leads a group of its own
    if (c.waited_first) {
      EXPECT_EQ(child->wait().value(), 0);
      // The shell is already reaped, but its group lives on while `sleep` belongs to it, so the
      // group id can still be signalled.
      child->kill_group();
    } else {
      child->kill();
      // Death by signal is reported the shell's way: 128 + 9 = 137 for SIGKILL.
      EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
    }
    EXPECT_TRUE(ends_soon(grandchild));
    // On failure, keeps the 300-second `sleep` from outliving the test.
    if (!ends_soon(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

TEST(WslGatewayRecord, EmptyUntilSetThenReplacedWhole) {
  WslGatewaySlot slot;
  EXPECT_FALSE(slot.get());
  slot.set({"/home/u/.local/share/g/bin/gw", "/home/u/.local/share/g"});
  EXPECT_EQ(slot.get(), (WslGateway{"/home/u/.local/share/g/bin/gw", "/home/u/.local/share/g"}));
  slot.set({"/d/bin/gw", "/d"});
  EXPECT_EQ(slot.get(), (WslGateway{"/d/bin/gw", "/d"}));
}

// A folder standing in for the executable's directory, with a scripted `gw`.
class ShippedGw : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("palv-shipped-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    detail::set_shipped_gw_dir_for_tests(dir_);
    detail::reset_shipped_gw_cache_for_tests();
  }
  void TearDown() override {
    detail::set_shipped_gw_dir_for_tests({});
    detail::reset_shipped_gw_cache_for_tests();
    fs::remove_all(dir_);
  }
  // The script counts its runs in `runs`.
  void script(const std::string& body) {
    const fs::path gw = dir_ / "gw";
    // The temporary stream closes at the end of this statement; a file still open for writing
    // could not be executed. The run is logged before `body`, so a failing script counts too, and
    // `$0` locates `runs` whatever the working directory.
    std::ofstream(gw) << "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\n" << body << "\n";
    fs::permissions(gw, fs::perms::owner_all);
  }
  int runs() {
    // With no run yet the file is missing, no line is read and the count is 0.
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  fs::path dir_;
};

TEST_F(ShippedGw, ProbeReadsTheLastWord) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> version;
  };
  // Output counts only with exit code 0, and stderr is consulted when stdout holds nothing but
  // whitespace. In the last case `printf` turns `\377` into the byte 0xFF, which is never valid
  // UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"name and version", "echo 'gw 0.1.1'", "0.1.1"},
      {"version alone", "printf 0.1.1", "0.1.1"},
      {"from stderr when stdout is blank", "echo '  '; echo 'gw 0.2.0' >&2", "0.2.0"},
      {"both blank", "echo ' '", std::nullopt},
      {"non-zero exit", "echo 'gw 0.1.1'; exit 1", std::nullopt},
      {"invalid utf-8 kept as replacement", "printf 'gw v\\377'", "v\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.body);
    EXPECT_EQ(probe_shipped_gw(), c.version);
  }
}

TEST_F(ShippedGw, OnlyAFileNamedGwCounts) {
  EXPECT_FALSE(shipped_gw_path());
  std::ofstream(dir_ / "gw.exe") << "x";
  EXPECT_FALSE(shipped_gw_path());
  EXPECT_EQ(probe_shipped_gw(), std::nullopt);
  fs::create_directory(dir_ / "gw");  // a directory counts as found, and fails to start
  EXPECT_EQ(shipped_gw_path(), dir_ / "gw");
  EXPECT_EQ(probe_shipped_gw(), std::nullopt);
}

TEST_F(ShippedGw, CachedReadKeepsASuccessAndHoldsOffAfterAFailure) {
  script("exit 2");
  EXPECT_EQ(shipped_gw_version(), std::nullopt);
  EXPECT_EQ(shipped_gw_version(), std::nullopt);  // within 30 s: no new run
  EXPECT_EQ(runs(), 1);

  // Without this reset the hold-off from the failure above would still answer with no version.
  detail::reset_shipped_gw_cache_for_tests();
  script("echo 'gw 1.2.3'");
  EXPECT_EQ(shipped_gw_version(), "1.2.3");
  script("echo 'gw 9.9.9'");  // replacing the file changes nothing once cached
  EXPECT_EQ(shipped_gw_version(), "1.2.3");
  EXPECT_EQ(shipped_gw_version_cached(), "1.2.3");
  EXPECT_EQ(probe_shipped_gw(), "9.9.9");  // a fresh probe reads the current file
}

}  // namespace
}  // namespace palv
