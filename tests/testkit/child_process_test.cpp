// ChildProcess: start errors, and children that end with the process that started them. The
// parent of the last case is this program again, started with --start-child-and-wait.

#include "gateway/child_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::testkit {
namespace {

using namespace std::chrono_literals;

constexpr const char* parent_flag = "--start-child-and-wait";

// The helper mode: starts a long sleep as its child, prints the child's pid, and waits.
int start_child_and_wait() {
  auto child = ChildProcess::start({.argv = {"sleep", "120"}, .env = {}, .stderr_path = {}});
  if (!child.ok()) return 2;
  std::printf("%d\n", static_cast<int>((*child)->pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(120s);
  return 0;
}

// True when the process `pid` ends within `timeout`.
bool ends_within(int pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return ready == 1;
}

TEST(TestkitChildProcess, StartFailsWithTheReasonForAProgramItCannotRun) {
  TempDir dir;
  const std::string plain_file = (dir.path() / "not-a-program").string();
  std::fclose(std::fopen(plain_file.c_str(), "w"));
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"palv-no-such-program", "starting palv-no-such-program: No such file or directory"},
      {"/nonexistent/gw", "starting /nonexistent/gw: No such file or directory"},
      {plain_file, "starting " + plain_file + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::start({.argv = {c.program}, .env = {}, .stderr_path = {}});
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(TestkitChildProcess, RunsAProgramFoundOnThePathWithItsEnvironment) {
  auto child = ChildProcess::start(
      {.argv = {"sh", "-c", "echo \"$PALV_CHILD_WORD\""}, .env = {{"PALV_CHILD_WORD", "kept"}}, .stderr_path = {}});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ((*child)->read_to_end(10s), "kept\n");
  EXPECT_EQ((*child)->wait_exit(10s), 0);
}

// A test that crashes (or that a sanitizer ends) takes its children with it.
TEST(TestkitChildProcess, AChildEndsWhenTheProcessThatStartedItIsKilled) {
  auto parent = ChildProcess::start({.argv = {"/proc/self/exe", parent_flag}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(parent.ok()) << parent.error();
  auto line = (*parent)->read_line(10s);
  ASSERT_TRUE(line) << "the parent did not start its child";
  const int grandchild = std::stoi(*line);
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(ends_within(grandchild, 100ms)) << "the child runs while its parent does";
  (*parent)->kill();
  EXPECT_TRUE(ends_within(grandchild, 10s)) << "the child outlived its killed parent";
}

// A directory of the program's name on PATH is passed over for the executable further on.
TEST(TestkitChildProcess, ThePathLookupSkipsADirectoryOfTheProgramsName) {
  TempDir dir;
  std::filesystem::create_directories(dir / "first" / "palv-probe");
  std::filesystem::create_directories(dir / "second");
  const auto program = dir / "second" / "palv-probe";
  std::FILE* f = std::fopen(program.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("#!/bin/sh\necho found\n", f);
  std::fclose(f);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string path = (dir / "first").string() + ":" + (dir / "second").string();
  ScopedEnv scoped("PATH", path);
  auto child = ChildProcess::start({.argv = {"palv-probe"}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ((*child)->read_to_end(10s), "found\n");
}

// A test process with one of its standard fds closed: the pipe made for the child can take that
// very number, and the child must still get its input, output and error.
TEST(TestkitChildProcess, AChildGetsItsStandardFdsWhenTheParentHasOneClosed) {
  for (int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(closed);
    TempDir dir;
    const std::string err_path = (dir / "err").string();
    const int saved = ::dup(closed);
    ASSERT_GE(saved, 0);
    ::close(closed);
    auto child = ChildProcess::start(
        {.argv = {"sh", "-c", "read line && echo \"got $line\" && echo said >&2"}, .env = {}, .stderr_path = err_path});
    ::dup2(saved, closed);
    ::close(saved);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE((*child)->write("x\n"));
    EXPECT_EQ((*child)->read_to_end(10s), "got x\n");
    EXPECT_EQ((*child)->wait_exit(10s), 0);
    std::ifstream in(err_path);
    std::string said;
    std::getline(in, said);
    EXPECT_EQ(said, "said");
  }
}

// The parent-death signal follows the thread that forked: a child started from a thread that
// ends at once must live on until this process ends.
TEST(TestkitChildProcess, AChildStartedFromAShortLivedThreadOutlivesIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    auto started = ChildProcess::start({.argv = {"sh", "-c", "read line && echo \"$line\""}, .env = {}, .stderr_path = {}});
    if (started.ok()) child = std::move(started).value();
  }).join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(ends_within(child->pid(), 200ms)) << "the child ended with the thread that started it";
  ASSERT_TRUE(child->write("alive\n"));
  EXPECT_EQ(child->read_line(10s), "alive");
}

}  // namespace
}  // namespace palv::testkit

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], palv::testkit::parent_flag) == 0) {
    return palv::testkit::start_child_and_wait();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
