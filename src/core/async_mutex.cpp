/*
 * Implements the lock as a flag and a waiter queue in a shared state that the mutex, its guards
 * and waiting lock() calls each keep alive. A release passes ownership to the first waiter instead
 * of clearing the flag.
 */
#include "core/async_mutex.hpp"

#include "core/detail/async_waiter.hpp"

#include <mutex>
#include <utility>

namespace palv {

namespace detail {

struct AsyncMutexState {
  std::mutex mutex;
  bool locked = false;  // also true while the lock is on its way to a woken waiter
  WaitList waiters;
};

}  // namespace detail

namespace {

void release(detail::AsyncMutexState& state) {
  detail::WaiterPtr next;
  {
    std::lock_guard lock(state.mutex);
    // With a waiter popped, locked stays true, so try_lock fails until the new owner releases. The
    // resume comes after the std::mutex is dropped, so resumed code can take it again.
    next = state.waiters.pop();
    if (!next) state.locked = false;
  }
  if (next) next->resume({});
}

}  // namespace

AsyncMutex::Guard::Guard(std::shared_ptr<detail::AsyncMutexState> state) : state_(std::move(state)) {}

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // Emptying state_ first makes a second unlock() do nothing.
  if (auto state = std::exchange(state_, nullptr)) release(*state);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

AsyncMutex::~AsyncMutex() { detail::abort_waiters(*state_, state_->waiters); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<detail::AsyncMutexState> state = state_;
  if (auto guard = try_lock()) co_return std::move(*guard);

  detail::ParkResult woke = co_await detail::park(state, [&state](detail::WaiterPtr w) {
    // Tested again because a release may have come after try_lock failed.
    if (!state->locked) {
      state->locked = true;
      return false;
    }
    state->waiters.push(std::move(w));
    return true;
  });
  // On an error this call does not own the lock, so it must throw before a Guard exists that would
  // release it.
  if (woke.ec) throw std::system_error(woke.ec);
  Guard guard(state);  // handed over by the releasing guard
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (detail::is_cancelled(cs)) throw detail::aborted_error();  // guard passes the lock on
  co_return guard;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

}  // namespace palv
