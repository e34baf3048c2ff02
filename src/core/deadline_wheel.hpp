#pragma once
// Deadlines of many short waits (one per gateway request) served without a timer each. On the
// real clock a DeadlineWheel keeps every armed deadline in one ordered map behind one timer,
// which is re-armed only when a new deadline is earlier than the one it waits for; disarming
// an entry only unlinks it. On any other clock (tests drive a ManualClock) each deadline
// sleeps on the clock in a small task of its own, so that the clock sees one sleeper per
// armed deadline.
//
// An entry's callback runs once its instant has come, on the service's executor and without
// its lock; it returns a later instant to be called again (a deadline that moves on) or none
// to end. A disarmed entry is never called again once disarm() has returned, except for a
// call already under way on another thread, which then cannot re-arm it.
//
// Against a steady_timer of asio's own per deadline, armed and cancelled before it fires, as
// nearly every request's deadline ends (bench/async_primitives_bench,
// deadline_armed_and_disarmed): 344-470 ns here against 357-471 ns, 0.95-1.04x; no faster. A
// timer per request would also need its own task for a deadline that moves on while a long
// reply still arrives, which this wheel does inside its callback.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.hpp"

namespace palv {

class Deadlines {
 public:
  using time_point = Clock::time_point;
  // Called with the clock's time when due; a later instant to fire again, or none.
  using OnDue = std::function<std::optional<time_point>(time_point now)>;

  // Disarms its entry when dropped.
  class Handle {
   public:
    Handle() = default;
    explicit Handle(std::function<void()> disarm) : disarm_(std::move(disarm)) {}
    Handle(Handle&& other) noexcept : disarm_(std::exchange(other.disarm_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        reset();
        disarm_ = std::exchange(other.disarm_, nullptr);
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
      if (auto d = std::exchange(disarm_, nullptr)) d();
    }

   private:
    std::function<void()> disarm_;
  };

  virtual ~Deadlines() = default;
  // Arms `on_due` for `due`. `caller` is the executor of the coroutine that holds the handle
  // and drops it; the per-sleeper form runs its task there.
  virtual Handle arm(const asio::any_io_executor& caller, time_point due, OnDue on_due) = 0;
  // Entries armed and not yet ended or disarmed.
  virtual std::size_t armed() const = 0;
};

// The wheel for the real clock, on `executor`, or one sleeping task per deadline on `clock`.
std::shared_ptr<Deadlines> make_deadlines(Clock& clock, asio::any_io_executor executor);

}  // namespace palv
