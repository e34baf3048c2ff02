#pragma once
// Clock: where timed waits read the time and sleep, so that code with long waits (timeouts,
// backoffs of many seconds) takes it by reference and tests drive it with ManualClock in
// milliseconds. Production code uses real_clock().

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/duration.hpp"

namespace palv {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and elapsed times.
  virtual time_point steady_now() const = 0;
  // Wall-clock time as Unix milliseconds, for stored and displayed instants.
  virtual std::int64_t system_now_ms() const = 0;
  // Suspends the calling coroutine until steady_now() reaches `deadline` (at once when it has).
  // Cancellable through the coroutine's cancellation slot: throws
  // std::system_error(asio::error::operation_aborted).
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;
  // `d` from now, saturating (a wait beyond max_wait is max_wait; it never wraps to none).
  asio::awaitable<void> sleep_for(duration d) { return sleep_until(saturating_deadline(steady_now(), d)); }
};

// The process's clock: std::chrono::steady_clock and system_clock, sleeping on an asio timer
// bound to the calling coroutine's executor. Thread-safe; lives for the whole process.
Clock& real_clock();

namespace detail {
struct ManualClockState;
}

// A clock that moves only when told. Every member is thread-safe: tests call advance() and
// wait_for_sleepers() from their own thread while coroutines sleep on io_context threads.
// Sleepers due by an advance() are resumed in deadline order (FIFO among equal deadlines);
// their resumptions are posted in that order, so on one thread or one strand they run in it.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed monotonic instant and at `system_start_ms` Unix milliseconds.
  explicit ManualClock(std::int64_t system_start_ms = 1'700'000'000'000);
  // Sleepers still parked are resumed with operation_aborted.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point steady_now() const override;
  std::int64_t system_now_ms() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves both times forward by `d` (negative values are ignored) and wakes every sleeper whose
  // deadline is not later than the new time. A sleeper woken here that sleeps again measures
  // from the new time.
  void advance(duration d);
  // How many coroutines sleep now, and the earliest deadline among them.
  std::size_t sleepers() const;
  std::optional<time_point> next_deadline() const;
  // Blocks the calling (test) thread until at least `count` coroutines sleep, or `timeout`
  // passes in real time; returns whether they do. Never call it on an io_context thread that
  // the sleepers need.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::ManualClockState> state_;
};

}  // namespace palv
