#pragma once
// Watch<T>: one current value with a version that grows at every replacement; readers copy it
// or wait for a version newer than the one they hold. Thread-safe on any thread. asio has no
// counterpart (a channel hands each value to one receiver, and none keeps the latest for
// readers that come later); it is on no request's path (targets, ratings, terminal state).
//
// Ownership: Watch<T> is the shared object (close() ends it). make_watch() gives the usual
// split: copyable WatchSender handles (the watch closes when the last one is dropped) and
// copyable WatchReceiver handles (read-only, any number).

#include "core/detail/async_waiter.hpp"
#include "core/result.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace palv {

template <typename T>
struct Versioned {
  T value;
  std::uint64_t version = 0;
};

enum class WatchError {
  closed,     // closed and no version newer than the one asked about
  cancelled,  // changed() was cancelled
};

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;  // changed() callers
};

}  // namespace detail

template <typename T>
class Watch {
 public:
  // Holds `initial` as version 0.
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  // Closes: waiters see closed.
  ~Watch() { close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value, adds one to the version and wakes every changed() waiter. Also allowed
  // after close(), so that a last value can still be read; waiters then see it.
  void set(T value) {
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      std::swap(state_->value, value);  // the old value dies unlocked
      ++state_->version;
      state_->waiters.pop_all(wake);
    }
    detail::resume_all(wake);
  }

  // A copy of the value with its version.
  Versioned<T> get() const {
    std::lock_guard lock(state_->mutex);
    return Versioned<T>{state_->value, state_->version};
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Waits until the version is greater than `since_version` and returns a copy of that value;
  // closed when the watch is closed with no such version. cancelled when the coroutine's
  // cancellation slot fires.
  asio::awaitable<Result<Versioned<T>, WatchError>> changed(std::uint64_t since_version) const {
    return changed_on(state_, since_version);
  }

  // Ends the watch for waiters: changed() with no newer version reports closed. Idempotent.
  void close() {
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->waiters.pop_all(wake);
    }
    detail::resume_all(wake);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  // A static coroutine holding the state by value: the awaitable stays valid even if this
  // Watch is destroyed before it is awaited.
  static asio::awaitable<Result<Versioned<T>, WatchError>> changed_on(
      std::shared_ptr<detail::WatchState<T>> state, std::uint64_t since_version) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->version > since_version) {
          co_return Versioned<T>{state->value, state->version};
        }
        if (state->closed) co_return Err(WatchError::closed);
      }
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(cs)) co_return Err(WatchError::cancelled);
      detail::ParkResult woke =
          co_await detail::park(state, [&state, since_version](detail::WaiterPtr w) {
            if (state->version > since_version || state->closed) return false;
            state->waiters.push(std::move(w));
            return true;
          });
      if (woke.ec) co_return Err(WatchError::cancelled);
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver;

// Writing end; copies share the watch, which closes when the last copy is dropped.
template <typename T>
class WatchSender {
 public:
  void set(T value) const { core_->watch->set(std::move(value)); }
  Versioned<T> get() const { return core_->watch->get(); }
  std::uint64_t version() const { return core_->watch->version(); }
  void close() const { core_->watch->close(); }
  bool is_closed() const { return core_->watch->is_closed(); }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_->watch); }

 private:
  struct Core {
    explicit Core(std::shared_ptr<Watch<T>> w) : watch(std::move(w)) {}
    ~Core() { watch->close(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    std::shared_ptr<Watch<T>> watch;
  };

  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<Watch<T>> watch)
      : core_(std::make_shared<Core>(std::move(watch))) {}

  std::shared_ptr<Core> core_;
};

// Reading end; copyable, keeps no state of its own (callers keep the version they last read).
template <typename T>
class WatchReceiver {
 public:
  Versioned<T> get() const { return watch_->get(); }
  std::uint64_t version() const { return watch_->version(); }
  bool is_closed() const { return watch_->is_closed(); }
  asio::awaitable<Result<Versioned<T>, WatchError>> changed(std::uint64_t since_version) const {
    return watch_->changed(since_version);
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchReceiver(std::shared_ptr<Watch<T>> watch) : watch_(std::move(watch)) {}

  std::shared_ptr<Watch<T>> watch_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto watch = std::make_shared<Watch<T>>(std::move(initial));
  return {WatchSender<T>(watch), WatchReceiver<T>(watch)};
}

}  // namespace palv
