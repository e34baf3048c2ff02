#pragma once
// AsyncMutex: a fair (first come, first served) mutex for coroutines. A task that waits for it
// is suspended, not blocked. Thread-safe: lock, try_lock and release may run on any thread.
//
// Its holders keep it across awaits (a provisioning, a refresh, a save), which a strand cannot
// do: a strand orders handlers, and a coroutine that suspends lets the next one in. asio's
// nearest is a channel of capacity 1 used as a semaphore (send to take, receive to release):
// uncontended, 163-206 ns here against 251-278 ns there (0.64x, bench/async_primitives_bench,
// lock_uncontended).

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace palv {

namespace detail {
struct AsyncMutexState;
}

class AsyncMutex {
 public:
  // Ownership of the lock. Releasing it (destruction, unlock() or move-assignment) hands the
  // lock straight to the longest waiting lock() call, so no newcomer can overtake a waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Releases early; idempotent.
    void unlock();
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> state);
    std::shared_ptr<detail::AsyncMutexState> state_;
  };

  AsyncMutex();
  // Waiters still parked are resumed with operation_aborted. Guards may outlive the mutex.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock in arrival order. A cancelled waiter leaves the queue without taking the
  // lock and the call throws std::system_error(asio::error::operation_aborted); so does a
  // waiter cancelled after the lock was handed to it but before it resumed (the lock then goes
  // on to the next waiter).
  asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it; never waits.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace palv
