/*
 * Wakes parked coroutines, or stores a single permit when none is parked. Notifiers pop waiters
 * under the mutex and resume them after releasing it. A waiter tries the permit first, then parks;
 * the reason recorded for its wake-up decides what happens on cancellation.
 */
#include "core/notify.hpp"

#include "core/detail/async_waiter.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace palv {

namespace detail {

struct NotifyState {
  std::mutex mutex;
  bool permit = false;
  WaitList waiters;
};

}  // namespace detail

namespace {

constexpr int woken_by_one = 1;
constexpr int woken_by_all = 2;

void notify_one_of(detail::NotifyState& state) {
  detail::WaiterPtr next;
  {
    std::lock_guard lock(state.mutex);
    next = state.waiters.pop(woken_by_one);
    if (!next) state.permit = true;
  }
  if (next) next->resume({});
}

}  // namespace

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() { detail::abort_waiters(*state_, state_->waiters); }

void Notify::notify_one() { notify_one_of(*state_); }

void Notify::notify_waiters() {
  std::vector<detail::WaiterPtr> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->waiters.pop_all(wake, woken_by_all);
  }
  detail::resume_all(wake);
}

bool Notify::try_consume() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

asio::awaitable<void> Notify::notified() {
  // The coroutine's own reference keeps the state alive if the Notify is destroyed during the
  // wait.
  std::shared_ptr<detail::NotifyState> state = state_;
  if (try_consume()) co_return;

  detail::ParkResult woke = co_await detail::park(state, [&state](detail::WaiterPtr w) {
    // A notify_one may have stored a permit since try_consume() looked; parking anyway would sleep
    // beside it.
    if (std::exchange(state->permit, false)) {
      w->woken_by = woken_by_one;
      return false;
    }
    state->waiters.push(std::move(w));
    return true;
  });
  if (woke.ec) throw std::system_error(woke.ec);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (detail::is_cancelled(cs)) {
    // A notify_one signal is owed to one waiter, so it moves on; notify_waiters already woke the
    // others.
    if (woke.woken_by == woken_by_one) notify_one_of(*state);
    throw detail::aborted_error();
  }
}

}  // namespace palv
