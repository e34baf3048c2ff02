#pragma once
// AsyncRwLock: a reader-writer lock for coroutines, many readers or one writer. Waiters are
// served in arrival order and a waiting writer holds back every reader that comes after it,
// so a stream of readers cannot starve a writer. Thread-safe on any thread.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace palv {

namespace detail {
struct AsyncRwLockState;
}

class AsyncRwLock {
 public:
  // Shared or exclusive ownership; releasing hands the lock on to the waiters at the front.
  template <bool Exclusive>
  class BasicGuard {
   public:
    BasicGuard() = default;
    BasicGuard(BasicGuard&& other) noexcept : state_(std::move(other.state_)) {}
    BasicGuard& operator=(BasicGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;
    ~BasicGuard() { unlock(); }

    void unlock();  // early release; idempotent
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(std::shared_ptr<detail::AsyncRwLockState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::AsyncRwLockState> state_;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  AsyncRwLock();
  // Waiters still parked are resumed with operation_aborted. Guards may outlive the lock.
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared ownership: at once unless a writer holds the lock or anyone waits. Cancellation as
  // for AsyncMutex::lock(): throws std::system_error(operation_aborted), nothing kept.
  asio::awaitable<ReadGuard> read();
  // Exclusive ownership, in arrival order. Cancellation as for read(); a cancelled writer that
  // was holding readers back lets them in.
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::AsyncRwLockState> state_;
};

extern template class AsyncRwLock::BasicGuard<false>;
extern template class AsyncRwLock::BasicGuard<true>;

}  // namespace palv
