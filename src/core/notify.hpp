#pragma once
// Notify: a wake-up signal for coroutines that stores at most one permit. Thread-safe: notify
// from any thread, wait from any coroutine.
//
// Against asio's channel of capacity 1 (bench/async_primitives_bench; asio 1.22 cannot make a
// channel of a bare error code, so a flag rides along): rung and awaited on one thread, 460-503
// ns here against 475-526 ns (0.98x); made and dropped, as each gateway request makes one for
// its deadline and nearly always drops it unrung, 158-247 ns against 195-300 ns (0.80-0.81x).

#include <asio/awaitable.hpp>

#include <memory>

namespace palv {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();
  // Waiters still parked are resumed with operation_aborted.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest waiting notified(); with nobody waiting, stores one permit (a second
  // notify_one adds nothing) that the next notified() consumes at once.
  void notify_one();
  // Wakes every notified() waiting now; stores no permit.
  void notify_waiters();
  // Completes on a wake-up or by consuming the stored permit. When cancelled it throws
  // std::system_error(operation_aborted); a notify_one wake-up that reached a waiter cancelled
  // before it resumed is given back (to the next waiter, else as the permit).
  asio::awaitable<void> notified();
  // Consumes the stored permit if there is one; never waits.
  bool try_consume();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace palv
