// The stand-in wsl.exe: runs the named program itself, no shell in between, optionally in a
// sandboxed distribution, and answers like wsl.exe when no distribution is there.

#include "gateway/child_process.hpp"
#include "gateway/standins.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace palv::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
// Applies to each blocking step separately, so a run that stalls in both the read and the exit
// wait can take up to 20 seconds.
constexpr auto wait = 10s;

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An empty code means that no exit status was obtained. It compares unequal to any number, so a
// case expecting 0 can't pass by accident.
struct Run {
  std::string out;
  std::optional<int> code;
};

Run run_wsl(std::vector<std::string> args, EnvChanges env, const std::string& input = {}) {
  std::vector<std::string> argv{standin_wsl_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::start({.argv = argv, .env = std::move(env), .stderr_path = {}});
  // A failed start puts its error text in the output, so the caller's comparison prints the
  // reason.
  if (!child.ok()) return {child.error(), std::nullopt};
  (*child)->write(input);
  (*child)->close_stdin();
  // Input is already closed here, so a child reading its script from stdin sees the end. Output is
  // drained before the exit wait, because a child blocked on a full pipe would never exit.
  Run run;
  run.out = (*child)->read_to_end(wait).value_or("<no end of output>");
  run.code = (*child)->wait_exit(wait);
  return run;
}

// Right for ASCII only: each character becomes its byte followed by a zero byte, so "Hi" gives 48
// 00 69 00. No byte order mark is added.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(WslStandin, ExecKeepsEachArgumentWhole) {
  // A shell in between would split this at the spaces, run the part after the semicolon and expand
  // the substitutions. printf repeats its format for each argument, so two bracketed lines prove
  // that exactly two arguments arrived.
  const std::string tricky = "a b; echo injected $(id) `id` \"q\"";
  auto run = run_wsl({"-e", "printf", "[%s]\\n", tricky, "second arg"}, {});
  EXPECT_EQ(run.out, "[" + tricky + "]\n[second arg]\n");
  EXPECT_EQ(run.code, 0);
}

TEST(WslStandin, ScriptRunsInTheSandboxedDistro) {
  WslSandbox sandbox;
  std::string distro = sandbox.add_distro("Ubuntu");
  EnvChanges env = sandbox.env("");  // nothing on PATH but the distro's own bin
  env.emplace_back("WSL_UTF8", "1");
  auto run = run_wsl({"-d", "Ubuntu", "-e", "sh", "-s"}, env,
                     "echo \"$HOME|$TMPDIR\"; command -v curl >/dev/null || echo no-curl; exit 3");
  EXPECT_EQ(run.out, distro + "/home|" + distro + "/tmp\nno-curl\n");
  EXPECT_EQ(run.code, 3);

  auto record = read_wsl_record(sandbox.record_path());
  // Must stop the test on failure, since record[0] is read next.
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["argv"],
            json::array({standin_wsl_path(), "-d", "Ubuntu", "-e", "sh", "-s"}));
  EXPECT_EQ(record[0]["env"]["WSL_UTF8"], "1");
  EXPECT_EQ(record[0]["script"],
            "echo \"$HOME|$TMPDIR\"; command -v curl >/dev/null || echo no-curl; exit 3");
}

TEST(WslStandin, FailureModes) {
  WslSandbox empty_root;
  WslSandbox with_default;
  with_default.add_distro();
  const std::string no_distros =
      "Windows Subsystem for Linux has no installed distributions.\r\n"
      "You can resolve this by installing a distribution with the instructions below:\r\n"
      "\r\n"
      "Use 'wsl.exe --list --online' to list available distributions\r\n"
      "and 'wsl.exe --install <Distro>' to install.\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    std::string out;
    int code;
  };
  const std::vector<Case> cases = {
      {"not installed, UTF-8",
       {"-e", "true"},
       {{"WSL_STANDIN_MODE", "not_installed"}, {"WSL_UTF8", "1"}},
       no_distros,
       255},
      {"not installed, UTF-16LE without WSL_UTF8",
       {"-e", "true"},
       {{"WSL_STANDIN_MODE", "not_installed"}, {"WSL_UTF8", std::nullopt}},
       utf16le(no_distros),
       255},
      {"fixed exit code", {"-e", "true"}, {{"WSL_STANDIN_MODE", "exit:9"}}, "", 9},
      {"sandbox root without distributions",
       {"-e", "true"},
       {{"WSL_STANDIN_ROOT", empty_root.root()}, {"WSL_UTF8", "1"}},
       no_distros,
       255},
      {"unknown distribution name",
       {"-d", "Nope", "-e", "true"},
       {{"WSL_STANDIN_ROOT", with_default.root()}, {"WSL_UTF8", "1"}},
       "There is no distribution with the supplied name.\r\n"
       "Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND\r\n",
       255},
      {"program missing", {"-e", "no-such-program-here"}, {}, "", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_wsl(c.args, c.env);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.code, c.code);
  }
}

TEST(WslStandin, HangModeRunsUntilKilled) {
  auto child = ChildProcess::start(
      {.argv = {standin_wsl_path(), "-e", "true"}, .env = {{"WSL_STANDIN_MODE", "hang"}}, .stderr_path = {}});
  ASSERT_TRUE(child.ok());
  (*child)->close_stdin();
  // An empty result means the child was still running after 300 ms.
  EXPECT_FALSE((*child)->wait_exit(300ms));
  (*child)->kill();
  // A child ended by a signal reports 128 plus the signal number, here 137 for SIGKILL.
  EXPECT_EQ((*child)->wait_exit(wait), 128 + 9);
}

}  // namespace
}  // namespace palv::testkit
