// The real program under Xvfb: it starts, loads its page, and ends on SIGTERM without a crash.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "gateway/child_process.hpp"
#include "shell_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::shell {
namespace {

using namespace std::chrono_literals;

TEST(Palvenor, ComesUpAndEndsOnSigterm) {
  ASSERT_TRUE(std::filesystem::exists(PALV_SHIPPED_GW_PATH)) << "the shipped gw is beside the program";
  testkit::TempDir data;
  const auto log = data.path() / "stderr.txt";
  // The shell prints its pid and then becomes the program, so the signal reaches it directly.
  auto child = testkit::ChildProcess::start(testkit::ChildOptions{
      .argv = {PALV_WITH_DISPLAY_PATH, "sh", "-c", "echo $$; exec \"$0\"", PALV_PALVENOR_PATH},
      .env = {{"GW_CLIENT_DATA_DIR", data.path().string()},
              {"NO_COLOR", "1"},
              {"PALVENOR_LOG", "info"},
              {"PALVENOR_SITE_ORIGIN", std::nullopt},
              {"PALVENOR_RELAY_URL", std::nullopt}},
      .stderr_path = log.string(),
  });
  ASSERT_TRUE(child) << child.error();
  auto& process = *child.value();

  auto pid_line = process.read_line(30s);
  ASSERT_TRUE(pid_line) << testkit::read_file(log);
  const pid_t pid = std::stoi(*pid_line);

  bool backend_logged = false;
  bool page_loaded = false;
  while (!page_loaded) {
    auto line = process.read_line(60s);
    ASSERT_TRUE(line) << "no page load; stderr:\n" << testkit::read_file(log);
    backend_logged = backend_logged || line->find(" backend ") != std::string::npos ||
                     line->find("backend site=") != std::string::npos;
    page_loaded = line->find("page loaded") != std::string::npos;
  }
  EXPECT_TRUE(backend_logged) << "the backend configuration is resolved and logged at start-up";

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto code = process.wait_exit(30s);
  ASSERT_TRUE(code) << "the program did not end";
  // Ended by the signal itself or by a normal exit; never by a crash or a start-up failure.
  EXPECT_TRUE(*code == 0 || *code == 128 + SIGTERM) << "exit code " << *code;
  const auto errors = testkit::read_file(log);
  EXPECT_EQ(errors.find("panicked"), std::string::npos) << errors;
  // The page's storage is in <data dir>/webview/{data,cache}, the name not doubled.
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "webview" / "data") ||
              std::filesystem::is_directory(data.path() / "webview" / "cache"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "webview" / "webview"));
}

}  // namespace
}  // namespace palv::shell
