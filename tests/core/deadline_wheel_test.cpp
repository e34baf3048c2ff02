#include "core/deadline_wheel.hpp"

#include "core/runtime.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palv {
namespace {

using namespace std::chrono_literals;
using time_point = Deadlines::time_point;

// What the entries of one test did, in order, from the io_context's threads.
class Record {
 public:
  void add(std::string what) {
    std::lock_guard lock(m_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

Deadlines::OnDue once(Record& record, std::string name) {
  return [&record, name](time_point) -> std::optional<time_point> {
    record.add(name);
    return std::nullopt;
  };
}

class DeadlineWheel : public ::testing::Test {
 protected:
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  Record record_;
  std::shared_ptr<Deadlines> wheel_ = make_deadlines(real_clock(), rt_.executor());
  time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
};

TEST_F(DeadlineWheel, EntriesFireInTheOrderOfTheirInstantsWhateverTheOrderArmed) {
  auto late = wheel_->arm(rt_.executor(), in(60ms), once(record_, "late"));
  auto early = wheel_->arm(rt_.executor(), in(10ms), once(record_, "early"));
  auto middle = wheel_->arm(rt_.executor(), in(30ms), once(record_, "middle"));
  EXPECT_EQ(wheel_->armed(), 3u);
  ASSERT_TRUE(record_.wait_for_count(3));
  EXPECT_EQ(record_.seen(), (std::vector<std::string>{"early", "middle", "late"}));
  EXPECT_EQ(wheel_->armed(), 0u);
}

// The dropped entry is due well after it is dropped (a loaded machine may take milliseconds
// between two lines) and before the kept one, which fires after it would have.
TEST_F(DeadlineWheel, ADisarmedEntryNeverFires) {
  auto dropped = wheel_->arm(rt_.executor(), in(300ms), once(record_, "dropped"));
  auto kept = wheel_->arm(rt_.executor(), in(330ms), once(record_, "kept"));
  dropped.reset();
  EXPECT_EQ(wheel_->armed(), 1u);
  ASSERT_TRUE(record_.wait_for_count(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(record_.seen(), std::vector<std::string>{"kept"});
}

TEST_F(DeadlineWheel, AnEntryThatMovesOnFiresAgainUntilItEnds) {
  int calls = 0;
  auto moving = wheel_->arm(rt_.executor(), in(5ms), [&](time_point now) -> std::optional<time_point> {
    record_.add("call");
    if (++calls < 3) return now + 5ms;
    return std::nullopt;
  });
  ASSERT_TRUE(record_.wait_for_count(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(record_.seen().size(), 3u);
  EXPECT_EQ(wheel_->armed(), 0u);
}

// Deadlines hours away or at the clock's largest instant stay armed: none wraps into an
// instant already passed, and a near entry armed after them still fires on time.
TEST_F(DeadlineWheel, FarDeadlinesDoNotWrap) {
  auto never = wheel_->arm(rt_.executor(), time_point::max(), once(record_, "max"));
  auto hours = wheel_->arm(rt_.executor(), in(std::chrono::hours(5)), once(record_, "hours"));
  auto almost = wheel_->arm(rt_.executor(), time_point::max() - 1ns, once(record_, "almost max"));
  auto near = wheel_->arm(rt_.executor(), in(10ms), once(record_, "near"));
  ASSERT_TRUE(record_.wait_for_count(1));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(record_.seen(), std::vector<std::string>{"near"});
  EXPECT_EQ(wheel_->armed(), 3u);
}

// On another clock each deadline is a sleeper of that clock, gone as soon as its handle is
// dropped on the caller's executor (tests count the clock's sleepers to know who waits).
TEST(ClockDeadlines, EachDeadlineSleepsOnTheClockAndLeavesWithItsHandle) {
  ManualClock clock;
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto deadlines = make_deadlines(clock, rt.executor());
  Record record;
  std::promise<Deadlines::Handle> first, second;
  asio::post(rt.executor(), [&] {
    first.set_value(deadlines->arm(rt.executor(), clock.steady_now() + 1s, once(record, "first")));
    second.set_value(deadlines->arm(rt.executor(), clock.steady_now() + 2s, once(record, "second")));
  });
  Deadlines::Handle a = first.get_future().get();
  Deadlines::Handle b = second.get_future().get();
  ASSERT_TRUE(clock.wait_for_sleepers(2, 20s));
  std::promise<std::size_t> after_drop;
  asio::post(rt.executor(), [&] {
    b.reset();
    after_drop.set_value(clock.sleepers());
  });
  EXPECT_EQ(after_drop.get_future().get(), 1u) << "dropping the handle removes its sleeper at once";
  clock.advance(3s);
  ASSERT_TRUE(record.wait_for_count(1));
  EXPECT_EQ(record.seen(), std::vector<std::string>{"first"});
  a.reset();
  rt.stop();
}

}  // namespace
}  // namespace palv
