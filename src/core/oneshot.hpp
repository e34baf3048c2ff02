#pragma once
// One-shot channel: one value from one sender to one receiver, for replies to requests. Both
// ends are move-only and may be used and dropped on any thread. Dropping the sender without
// sending wakes the receiver; dropping the receiver closes the channel for the sender.
//
// Cancellation: a wait cancelled through the coroutine's cancellation slot reports cancelled
// and has taken nothing; a wake-up that reached it first is passed on, so the losing branch of
// a race (`receive() || timer`) never swallows an item. A coroutine that is already cancelled
// when it reaches co_await gets asio's std::system_error(operation_aborted) instead.
//
// Expiry: a deadline kept elsewhere (a timer on another thread) may expire the receiver
// through a OneshotExpiry handle. Under the channel's lock exactly one of the value and the
// expiry wins: an expired receiver reports expired, and the sender then finds the channel
// closed, as if the receiver had gone. A value is handed to a waiting receiver as a
// continuation of the sending thread's work (no other thread is woken for it).
//
// Against asio's channel of capacity 1 (bench/async_primitives_bench, reply_oneshot: made, a
// reply sent from a posted handler, received by a waiting coroutine on one thread): 653-719 ns
// here against 564-626 ns, 1.16-1.18x, for the lock that lets a reply, its caller and the
// deadline's expiry meet on any threads; a channel needs all three on one executor. Against
// asio's concurrent_channel, which allows any threads: 587-657 ns against 527-606, 1.09x, about
// 60 ns of a request's round trip of 12 us or more; that channel has no expiry that settles a
// race with the value under one lock, and no sender whose drop wakes the receiver.

#include "core/detail/async_waiter.hpp"
#include "core/result.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace palv {

enum class OneshotError {
  sender_dropped,  // the sender is gone and no value is (any longer) waiting
  cancelled,       // receive() was cancelled; the receiver stays usable
  empty,           // try_receive() only: nothing sent yet, sender still alive
  expired,         // the receiver was expired (OneshotExpiry) before a value came
};

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool expired = false;
  WaitList receivers;  // receive() callers
  WaitList closers;    // OneshotSender::closed() callers
};

}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();
template <typename T>
class OneshotExpiry;

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Hands the value to the receiver. False, with the value dropped, when the receiver is gone,
  // a value was already sent, or this handle is empty.
  bool send(T value) { return hand_over(std::move(value), &detail::Waiter::resume_continuation); }

  // As send(), but a receiver waiting on the calling thread's executor runs inside this call,
  // until it next waits.
  bool send_now(T value) { return hand_over(std::move(value), &detail::Waiter::resume_now); }

  // Whether the receiver has been dropped or expired (true for an empty handle).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->expired;
  }

  // Completes once the receiver has been dropped. Cancellable: throws
  // std::system_error(operation_aborted).
  asio::awaitable<void> closed() {
    std::shared_ptr<detail::OneshotState<T>> state = state_;
    if (!state) co_return;
    detail::ParkResult woke = co_await detail::park(state, [&state](detail::WaiterPtr w) {
      if (!state->receiver_alive || state->expired) return false;
      state->closers.push(std::move(w));
      return true;
    });
    if (woke.ec) throw std::system_error(woke.ec);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  bool hand_over(T value, detail::ResumeWay way) {
    if (!state_) return false;
    detail::WaiterPtr receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->sent || state_->expired) return false;  // `value` dies unlocked
      state_->value.emplace(std::move(value));
      state_->sent = true;
      receiver = state_->receivers.pop();
    }
    if (receiver) ((*receiver).*way)({});
    return true;
  }

  void drop() {
    std::shared_ptr<detail::OneshotState<T>> state = std::exchange(state_, nullptr);
    if (!state) return;
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      state->receivers.pop_all(wake);
    }
    detail::resume_all(wake);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // Waits for the value. sender_dropped when the sender went away without sending (or the
  // value was already taken); expired when expired first; cancelled when the coroutine's cancellation slot fired, in which
  // case a value that arrived meanwhile stays for a later receive.
  asio::awaitable<Result<T, OneshotError>> receive() {
    std::shared_ptr<detail::OneshotState<T>> state = state_;
    if (!state) co_return Err(OneshotError::sender_dropped);
    for (;;) {
      Result<T, OneshotError> now = try_receive();
      if (now.ok() || now.error() != OneshotError::empty) co_return now;
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(cs)) co_return Err(OneshotError::cancelled);
      detail::ParkResult woke = co_await detail::park(state, [&state](detail::WaiterPtr w) {
        if (state->value || !state->sender_alive || state->expired) return false;
        state->receivers.push(std::move(w));
        return true;
      });
      if (woke.ec) co_return Err(OneshotError::cancelled);
      cs = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(cs)) co_return Err(OneshotError::cancelled);  // value stays
    }
  }

  // The value if it has arrived; empty while the sender may still send; sender_dropped after
  // (expired once expired).
  Result<T, OneshotError> try_receive() {
    if (!state_) return Err(OneshotError::sender_dropped);
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    if (state_->expired) return Err(OneshotError::expired);
    if (state_->sent || !state_->sender_alive) return Err(OneshotError::sender_dropped);
    return Err(OneshotError::empty);
  }

  // A handle that expires this receiver from anywhere (see OneshotExpiry).
  OneshotExpiry<T> expiry() const { return OneshotExpiry<T>(state_); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    std::shared_ptr<detail::OneshotState<T>> state = std::exchange(state_, nullptr);
    if (!state) return;
    std::optional<T> unclaimed;  // destroyed after the lock is released
    std::vector<detail::WaiterPtr> closers;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      unclaimed = std::move(state->value);
      state->value.reset();
      state->closers.pop_all(closers);
    }
    detail::resume_all(closers);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Expires a receiver: copyable, usable on any thread, harmless once the channel is done.
template <typename T>
class OneshotExpiry {
 public:
  OneshotExpiry() = default;

  // True when this call expired the receiver: no value had been sent, the receiver was alive
  // and not expired yet. A waiting receive() then reports expired.
  bool expire() const {
    if (!state_) return false;
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sent || state_->expired || !state_->receiver_alive) return false;
      state_->expired = true;
      state_->receivers.pop_all(wake);
      state_->closers.pop_all(wake);
    }
    detail::resume_all(wake);
    return true;
  }

 private:
  friend class OneshotReceiver<T>;
  explicit OneshotExpiry(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A connected sender and receiver.
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace palv
