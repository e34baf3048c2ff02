#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "core/process.hpp"
#include "gateway/child_process.hpp"

namespace palv {
namespace {

// A child waited for on one thread is killed from another, as a probe does at its time limit:
// the wait sees the kill, and the two never touch the child's state at once.
TEST(Child, IsKilledFromOneThreadWhileAnotherWaits) {
  auto child = spawn(Command{"/bin/sleep", {"30"}, {}}, SpawnOptions{.kill_on_drop = true});
  ASSERT_TRUE(child.ok()) << child.error();
  std::promise<void> waiting;
  auto status = std::async(std::launch::async, [&] {
    waiting.set_value();
    return child->wait();
  });
  waiting.get_future().wait();
  child->kill();
  auto code = status.get();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 128 + 9);
  child->kill();  // after the reap: nothing is sent
}

// Under a sanitizer a crash signal's earlier action is the sanitizer's report, which ends the
// process with the sanitizer's exit code: 1 for the address sanitizer, 66 for the thread one.
#if defined(__SANITIZE_ADDRESS__)
constexpr int sanitizer_crash_exit = 1;
#elif defined(__SANITIZE_THREAD__)
constexpr int sanitizer_crash_exit = 66;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int sanitizer_crash_exit = 1;
#elif __has_feature(thread_sanitizer)
constexpr int sanitizer_crash_exit = 66;
#else
constexpr int sanitizer_crash_exit = 0;
#endif
#else
constexpr int sanitizer_crash_exit = 0;
#endif

// No child outlives the client, whatever ends it. The owner's children share its standard
// output, so that output ends only when the last of them is gone. SIGKILL cannot be caught:
// there the parent-death signal ends the child itself (what the child started lives on).
TEST(Child, EndsWithTheClientThatStartedIt) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int signal;
    const char* mode;
  };
  const Case cases[] = {
      {"SIGTERM ends the child's whole group", SIGTERM, "group"},
      {"SIGINT ends the child's whole group", SIGINT, "group"},
      {"SIGHUP ends the child's whole group", SIGHUP, "group"},
      {"a crash ends the child's whole group", SIGSEGV, "group"},
      {"SIGKILL ends the child through its parent-death signal", SIGKILL, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = testkit::ChildProcess::start(testkit::ChildOptions{.argv = {PALV_CHILD_OWNER_PATH, c.mode}, .env = {}, .stderr_path = {}});
    ASSERT_TRUE(owner) << owner.error();
    auto& process = *owner.value();
    auto ready = process.read_line(20s);
    ASSERT_EQ(ready.value_or("(nothing)"), "ready");
    ASSERT_EQ(::kill(process.pid(), c.signal), 0);
    EXPECT_TRUE(process.read_to_end(20s).has_value()) << "a child of the ended owner still runs";
    const int crash_exit = sanitizer_crash_exit != 0 && c.signal == SIGSEGV ? sanitizer_crash_exit : 128 + c.signal;
    EXPECT_EQ(process.wait_exit(20s), crash_exit) << "the signal takes its own course";
  }
}

}  // namespace
}  // namespace palv
