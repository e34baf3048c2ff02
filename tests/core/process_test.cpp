#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/process.hpp"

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

}  // namespace
}  // namespace palv
