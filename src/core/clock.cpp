/*
 * Reads time and sleeps either on the system's clocks or on a hand-driven one whose time, sleepers
 * and mutex sit in one shared state. There, sleep_until() parks the coroutine in a list sorted by
 * deadline, and advance() moves the time, takes the due sleepers off the front and resumes them.
 * Wall time is computed from the steady time, so one step moves both.
 */
#include "core/clock.hpp"

#include "core/detail/async_waiter.hpp"

#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace palv {

namespace {

class RealClock final : public Clock {
 public:
  time_point steady_now() const override { return std::chrono::steady_clock::now(); }

  std::int64_t system_now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

namespace detail {

struct ManualClockState {
  std::mutex mutex;
  std::condition_variable sleepers_changed;
  static constexpr Clock::time_point start{std::chrono::hours(24)};
  Clock::time_point now = start;
  std::int64_t system_start_ms = 0;  // wall time at `start`; it moves with the steady time
  WaitList sleepers;  // ordered by deadline (order_key: ticks of the steady clock)
};

}  // namespace detail

ManualClock::ManualClock(std::int64_t system_start_ms)
    : state_(std::make_shared<detail::ManualClockState>()) {
  state_->system_start_ms = system_start_ms;
}

ManualClock::~ManualClock() { detail::abort_waiters(*state_, state_->sleepers); }

Clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::int64_t ManualClock::system_now_ms() const {
  std::lock_guard lock(state_->mutex);
  // Only the distance from `start` counts: with a system start of 5000, advancing by 1500 ms gives
  // 6500. Fractions of a millisecond are cut off.
  return state_->system_start_ms +
         std::chrono::duration_cast<std::chrono::milliseconds>(state_->now - state_->start).count();
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // The coroutine frame holds its own reference, so the state outlives a ManualClock destroyed
  // during the sleep.
  std::shared_ptr<detail::ManualClockState> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (deadline <= state->now) co_return;
  }
  detail::ParkResult woke = co_await detail::park(state, [&state, deadline](detail::WaiterPtr w) {
    // Checked again because advance() may have run since the block above released the lock;
    // parking then would miss that wake-up.
    if (deadline <= state->now) return false;
    w->order_key = deadline.time_since_epoch().count();
    state->sleepers.insert_ordered(std::move(w));
    state->sleepers_changed.notify_all();
    return true;
  });
  if (woke.ec) throw std::system_error(woke.ec);
}

void ManualClock::advance(duration d) {
  if (d <= duration::zero()) return;
  std::vector<detail::WaiterPtr> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    const auto now_key = state_->now.time_since_epoch().count();
    // Equal counts as due: with deadlines 1 s, 2 s and 5 s ahead, advancing by 2 s takes the first
    // two.
    while (!state_->sleepers.empty() && state_->sleepers.front().order_key <= now_key) {
      due.push_back(state_->sleepers.pop());
    }
    state_->sleepers_changed.notify_all();
  }
  // Outside the lock, as the mutex is not recursive and a resumed sleeper may use this clock
  // again.
  detail::resume_all(due);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  return time_point(duration(state_->sleepers.front().order_key));
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before waiting, so sleepers already parked count, and once more at the
  // timeout.
  return state_->sleepers_changed.wait_for(
      lock, timeout, [&] { return state_->sleepers.size() >= count; });
}

}  // namespace palv
