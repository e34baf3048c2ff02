/*
 * Keeps a reader count, a writer flag and one queue for both kinds of waiter in a shared state. A
 * newcomer gets in through try_acquire or joins the queue; releases and cancellations run grant,
 * which updates the counts on behalf of the waiters it wakes. A woken coroutine therefore already
 * owns its share and only wraps it in a guard.
 */
#include "core/async_rwlock.hpp"

#include "core/detail/async_waiter.hpp"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace palv {

namespace detail {

struct AsyncRwLockState {
  std::mutex mutex;
  std::size_t readers = 0;  // holders of shared ownership, including woken ones on their way
  bool writer = false;      // exclusive ownership is held or on its way to a woken writer
  WaitList waiters;         // kind: reader_kind or writer_kind
};

}  // namespace detail

namespace {

constexpr int reader_kind = 0;
constexpr int writer_kind = 1;

// Under the lock: gives the lock to the waiters at the front that can have it now.
void grant(detail::AsyncRwLockState& state, std::vector<detail::WaiterPtr>& wake) {
  // Stops at the first waiter that cannot be served. With a free lock and the queue reader,
  // reader, writer, reader, the first two enter (readers = 2) and the writer stays in front,
  // holding back the last reader.
  while (!state.waiters.empty()) {
    const detail::Waiter& front = state.waiters.front();
    if (front.kind == writer_kind) {
      if (state.writer || state.readers != 0) return;
      state.writer = true;
      wake.push_back(state.waiters.pop());
      return;
    }
    if (state.writer) return;
    ++state.readers;
    wake.push_back(state.waiters.pop());
  }
}

// Passed to park for cancelled waiters: when a queued writer leaves, readers behind it may be able
// to enter at once.
struct GrantOnCancel {
  void operator()(detail::AsyncRwLockState& state, std::vector<detail::WaiterPtr>& wake) const {
    grant(state, wake);
  }
};

template <bool Exclusive>
bool try_acquire(detail::AsyncRwLockState& state) {
  // A queue that is not empty turns newcomers away even when the lock state would admit them,
  // which keeps arrival order.
  if (state.writer || !state.waiters.empty()) return false;
  if constexpr (Exclusive) {
    if (state.readers != 0) return false;
    state.writer = true;
  } else {
    ++state.readers;
  }
  return true;
}

template <bool Exclusive>
asio::awaitable<void> acquire(std::shared_ptr<detail::AsyncRwLockState> state) {
  detail::ParkResult woke = co_await detail::park(
      state,
      [&state](detail::WaiterPtr w) {
        // Repeats the attempt made by read() or write(), since the lock may have become free in
        // between.
        if (try_acquire<Exclusive>(*state)) return false;
        w->kind = Exclusive ? writer_kind : reader_kind;
        state->waiters.push(std::move(w));
        return true;
      },
      GrantOnCancel{});
  if (woke.ec) throw std::system_error(woke.ec);
}

}  // namespace

template <bool Exclusive>
void AsyncRwLock::BasicGuard<Exclusive>::unlock() {
  std::shared_ptr<detail::AsyncRwLockState> state = std::exchange(state_, nullptr);
  if (!state) return;
  std::vector<detail::WaiterPtr> wake;
  {
    std::lock_guard lock(state->mutex);
    if constexpr (Exclusive) {
      state->writer = false;
    } else {
      --state->readers;
    }
    grant(*state, wake);
  }
  // Resumes only after the std::mutex is released, so woken code can lock it again.
  detail::resume_all(wake);
}

// unlock() is defined only in this source, and the header declares both instantiations extern, so
// these two lines supply the code.
template class AsyncRwLock::BasicGuard<false>;
template class AsyncRwLock::BasicGuard<true>;

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::AsyncRwLockState>()) {}

AsyncRwLock::~AsyncRwLock() { detail::abort_waiters(*state_, state_->waiters); }

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  std::shared_ptr<detail::AsyncRwLockState> state = state_;
  if (auto guard = try_read()) co_return std::move(*guard);
  co_await acquire<false>(state);
  // Built before the cancellation check, so that the throw gives the granted share back.
  ReadGuard guard(state);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (detail::is_cancelled(cs)) throw detail::aborted_error();
  co_return guard;
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  std::shared_ptr<detail::AsyncRwLockState> state = state_;
  if (auto guard = try_write()) co_return std::move(*guard);
  co_await acquire<true>(state);
  WriteGuard guard(state);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (detail::is_cancelled(cs)) throw detail::aborted_error();
  co_return guard;
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  if (!try_acquire<false>(*state_)) return std::nullopt;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (!try_acquire<true>(*state_)) return std::nullopt;
  return WriteGuard(state_);
}

}  // namespace palv
