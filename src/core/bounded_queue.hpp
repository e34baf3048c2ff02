#pragma once
// BoundedQueue<T>: a first-in first-out queue of at most `capacity` items between coroutines on
// any threads. Senders wait for room in arrival order; receivers take items in order; a
// non-consuming wait_ready() lets an actor wait for "an item is there" next to other sources
// without taking the item, and ring_when_ready() does the same without a waiting coroutine.
// close() may come from either side: senders (waiting or later) fail and get their value
// back, receivers take what is left and then see closed.
//
// Against asio's channel (bench/async_primitives_bench, request_queue: an item sent from a
// posted handler and received by a waiting coroutine on one thread): 615-678 ns here against
// 456-521 ns, 1.30-1.36x, since every step takes this queue's lock. It is kept for what the
// channel lacks: senders on any thread (a gateway_request caller's own), the doorbell that
// wakes the host's run loop without a task waiting on the queue, and receive() racing other
// sources without swallowing an item; a channel needs every sender on the gateway thread first.
// asio's concurrent_channel allows senders on any thread: 376-414 ns against this queue's
// 507-540, 1.30-1.34x (about 130 ns of a request's round trip of 12 us or more), but it has
// neither the doorbell nor a wait for an item that takes none.
//
// Ownership: BoundedQueue is the shared object. make_bounded_queue() gives the usual split:
// copyable BoundedSender handles (the queue closes when the last one is dropped) and one
// move-only BoundedReceiver (dropping it closes the queue and drops what is left in it).
//
// Cancellation: a wait cancelled through the coroutine's cancellation slot reports cancelled
// and has taken nothing; a wake-up that reached it first is passed on, so the losing branch of
// a race (`receive() || timer`) never swallows an item. A coroutine that is already cancelled
// when it reaches co_await gets asio's std::system_error(operation_aborted) instead.

#include "core/detail/async_waiter.hpp"
#include "core/result.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace palv {

enum class QueueError {
  closed,     // closed (for receivers: closed and empty)
  full,       // try_send only
  empty,      // try_receive only
  cancelled,  // the waiting send or receive was cancelled; nothing was queued or taken
};

// A value that was not queued, with the reason.
template <typename T>
class SendError {
 public:
  SendError() = default;
  SendError(QueueError reason, T value) : reason_(reason), value_(std::move(value)) {}

  QueueError reason() const noexcept { return reason_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  QueueError reason_ = QueueError::closed;
  std::optional<T> value_;  // optional only so that the type is default-constructible
};

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t reserved = 0;  // room promised to woken senders that have not resumed yet
  bool closed = false;
  WaitList senders;    // waiting for room
  WaitList receivers;  // waiting to take an item
  WaitList watchers;   // wait_ready(): waiting for an item without taking it

  static constexpr int woken_with_room = 1;

  // A sender that is not already waiting may add an item now.
  bool has_room_for_newcomer() const {
    return senders.empty() && items.size() + reserved < capacity;
  }

  // Under the lock, after an item was added: wake one receiver and every watcher.
  void wake_for_item(std::vector<WaiterPtr>& wake) {
    if (auto r = receivers.pop()) wake.push_back(std::move(r));
    watchers.pop_all(wake);
  }

  // Under the lock, after room was made: promise it to the longest waiting sender.
  void wake_for_room(std::vector<WaiterPtr>& wake) {
    if (senders.empty() || items.size() + reserved >= capacity) return;
    ++reserved;
    wake.push_back(senders.pop(woken_with_room));
  }
};

}  // namespace detail

template <typename T>
class BoundedQueue {
 public:
  using State = detail::QueueState<T>;

  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  // Closes: waiting senders get their values back, waiting receivers see what is left.
  ~BoundedQueue() { close(); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues the value, waiting in arrival order while the queue is full. On failure the value
  // comes back in the SendError: closed (before or while waiting), or cancelled (the
  // coroutine's cancellation slot fired; nothing was queued).
  asio::awaitable<Result<void, SendError<T>>> send(T value) {
    return send_on(state_, std::move(value));
  }

  // Queues the value if there is room now: full or closed otherwise, with the value back.
  Result<void, SendError<T>> try_send(T value) {
    return try_send_waking(std::move(value), &detail::Waiter::resume_continuation);
  }

  // As try_send(), but a receiver whose executor runs on the calling thread runs inside this
  // call, until it next waits, instead of after the caller's handler (and after whatever was
  // queued before it).
  Result<void, SendError<T>> try_send_now(T value) {
    return try_send_waking(std::move(value), &detail::Waiter::resume_now);
  }

  // Takes the oldest item, waiting for one; closed once the queue is closed and empty;
  // cancelled when the coroutine's cancellation slot fired (no item is taken, one that was on
  // its way to this receiver stays queued).
  asio::awaitable<Result<T, QueueError>> receive() { return receive_on(state_); }

  // The oldest item if there is one: empty, or closed once closed and drained.
  Result<T, QueueError> try_receive() { return try_receive_on(*state_); }

  // Completes when an item is queued (true) or the queue is closed and empty (false); takes
  // nothing. Cancellable: throws std::system_error(operation_aborted).
  asio::awaitable<bool> wait_ready() { return wait_ready_on(state_); }

  // A doorbell armed by ring_when_ready(); false when it was refused. withdraw() takes it out
  // of the queue unrung (its callback and what it holds go with it); after a ring it does
  // nothing.
  class Doorbell {
   public:
    Doorbell() = default;
    explicit operator bool() const { return waiter_ != nullptr; }
    void withdraw() {
      detail::WaiterPtr waiter = std::move(waiter_);
      std::shared_ptr<State> state = state_.lock();
      if (!waiter || !state) return;
      std::lock_guard lock(state->mutex);
      if (waiter->phase != detail::Waiter::Phase::parked) return;
      waiter->phase = detail::Waiter::Phase::cancelled;
      detail::WaitList::unlink(*waiter);
    }

   private:
    friend class BoundedQueue;
    Doorbell(const std::shared_ptr<State>& state, detail::WaiterPtr waiter) : state_(state), waiter_(std::move(waiter)) {}
    std::weak_ptr<State> state_;
    detail::WaiterPtr waiter_;
  };

  // A doorbell for a receiver that waits on something else: `ring` is called once, outside
  // the queue's lock, on the thread that next queues an item or closes the queue (or destroys
  // it). Refused (false), keeping nothing, when an item is queued or the queue is closed now.
  Doorbell ring_when_ready(std::function<void()> ring) {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty() || state_->closed) return {};
    auto waiter = std::make_shared<detail::RingWaiter>(std::move(ring));
    state_->watchers.push(waiter);
    return Doorbell(state_, std::move(waiter));
  }

  // Refuses every later send and fails the waiting ones (their values come back); receivers
  // take what is left, then see closed. Idempotent; callable from either side.
  void close() {
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->senders.pop_all(wake);
      state_->receivers.pop_all(wake);
      state_->watchers.pop_all(wake);
    }
    detail::resume_all(wake);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  std::size_t capacity() const { return state_->capacity; }
  // Waits for an item that take nothing: wait_ready() callers and doorbells not yet rung.
  std::size_t watchers_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->watchers.size();
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  static Result<T, QueueError> try_receive_on(State& state) {
    std::vector<detail::WaiterPtr> wake;
    std::optional<T> item;
    {
      std::lock_guard lock(state.mutex);
      if (state.items.empty()) return Err(state.closed ? QueueError::closed : QueueError::empty);
      item.emplace(std::move(state.items.front()));
      state.items.pop_front();
      state.wake_for_room(wake);
    }
    detail::resume_all(wake);
    return std::move(*item);
  }

  Result<void, SendError<T>> try_send_waking(T value, detail::ResumeWay way) {
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return Err(SendError<T>(QueueError::closed, std::move(value)));
      if (!state_->has_room_for_newcomer()) {
        return Err(SendError<T>(QueueError::full, std::move(value)));
      }
      state_->items.push_back(std::move(value));
      state_->wake_for_item(wake);
    }
    detail::resume_all_by(wake, way);
    return {};
  }

  static asio::awaitable<Result<void, SendError<T>>> send_on(std::shared_ptr<State> state,
                                                             T value) {
    for (;;) {
      std::vector<detail::WaiterPtr> wake;
      bool queued = false;
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return Err(SendError<T>(QueueError::closed, std::move(value)));
        if (state->has_room_for_newcomer()) {
          state->items.push_back(std::move(value));
          state->wake_for_item(wake);
          queued = true;
        }
      }
      if (queued) {
        detail::resume_all_continuing(wake);
        co_return Result<void, SendError<T>>{};
      }

      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(cs)) {
        co_return Err(SendError<T>(QueueError::cancelled, std::move(value)));
      }
      detail::ParkResult woke = co_await detail::park(state, [&state](detail::WaiterPtr w) {
        if (state->closed) return false;
        if (state->has_room_for_newcomer()) {
          ++state->reserved;
          w->woken_by = State::woken_with_room;
          return false;
        }
        state->senders.push(std::move(w));
        return true;
      });
      if (woke.ec) co_return Err(SendError<T>(QueueError::cancelled, std::move(value)));
      if (woke.woken_by != State::woken_with_room) continue;  // close(): the loop reports it

      // Room was promised to this sender. Take it, or pass it on when cancelled meanwhile.
      cs = co_await asio::this_coro::cancellation_state;
      const bool cancelled = detail::is_cancelled(cs);
      bool closed = false;
      {
        std::lock_guard lock(state->mutex);
        --state->reserved;
        closed = state->closed;
        if (cancelled || closed) {
          state->wake_for_room(wake);
        } else {
          state->items.push_back(std::move(value));
          state->wake_for_item(wake);
          queued = true;
        }
      }
      detail::resume_all(wake);
      if (queued) co_return Result<void, SendError<T>>{};
      co_return Err(SendError<T>(cancelled ? QueueError::cancelled : QueueError::closed,
                                 std::move(value)));
    }
  }

  static asio::awaitable<Result<T, QueueError>> receive_on(std::shared_ptr<State> state) {
    for (;;) {
      Result<T, QueueError> now = try_receive_on(*state);
      if (now.ok() || now.error() == QueueError::closed) co_return std::move(now);

      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(cs)) co_return Err(QueueError::cancelled);
      detail::ParkResult woke = co_await detail::park(state, [&state](detail::WaiterPtr w) {
        if (!state->items.empty() || state->closed) return false;
        state->receivers.push(std::move(w));
        return true;
      });
      if (woke.ec) co_return Err(QueueError::cancelled);

      cs = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(cs)) {
        // This receiver was woken for an item it will not take: wake another one for it.
        detail::WaiterPtr next;
        {
          std::lock_guard lock(state->mutex);
          if (!state->items.empty()) next = state->receivers.pop();
        }
        if (next) next->resume({});
        co_return Err(QueueError::cancelled);
      }
    }
  }

  static asio::awaitable<bool> wait_ready_on(std::shared_ptr<State> state) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) co_return true;
        if (state->closed) co_return false;
      }
      detail::ParkResult woke = co_await detail::park(state, [&state](detail::WaiterPtr w) {
        if (!state->items.empty() || state->closed) return false;
        state->watchers.push(std::move(w));
        return true;
      });
      if (woke.ec) throw std::system_error(woke.ec);
    }
  }

  std::shared_ptr<State> state_;
};

template <typename T>
class BoundedReceiver;

// Sending end; copies share the queue, which closes when the last copy is dropped.
template <typename T>
class BoundedSender {
 public:
  asio::awaitable<Result<void, SendError<T>>> send(T value) const {
    return core_->queue->send(std::move(value));
  }
  Result<void, SendError<T>> try_send(T value) const {
    return core_->queue->try_send(std::move(value));
  }
  void close() const { core_->queue->close(); }
  bool is_closed() const { return core_->queue->is_closed(); }
  std::size_t size() const { return core_->queue->size(); }
  std::size_t capacity() const { return core_->queue->capacity(); }

 private:
  struct Core {
    explicit Core(std::shared_ptr<BoundedQueue<T>> q) : queue(std::move(q)) {}
    ~Core() { queue->close(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    std::shared_ptr<BoundedQueue<T>> queue;
  };

  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_queue(std::size_t);
  explicit BoundedSender(std::shared_ptr<BoundedQueue<T>> queue)
      : core_(std::make_shared<Core>(std::move(queue))) {}

  std::shared_ptr<Core> core_;
};

// Receiving end, one per queue. Dropping it closes the queue and drops the items left in it
// (each item's destructor runs on the dropping thread, outside the queue's lock).
template <typename T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { drop(); }

  asio::awaitable<Result<T, QueueError>> receive() const { return queue_->receive(); }
  Result<T, QueueError> try_receive() const { return queue_->try_receive(); }
  asio::awaitable<bool> wait_ready() const { return queue_->wait_ready(); }
  void close() const { queue_->close(); }
  bool is_closed() const { return queue_->is_closed(); }
  std::size_t size() const { return queue_->size(); }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_queue(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}

  void drop() {
    std::shared_ptr<BoundedQueue<T>> queue = std::exchange(queue_, nullptr);
    if (!queue) return;
    queue->close();
    while (queue->try_receive().ok()) {
    }
  }

  std::shared_ptr<BoundedQueue<T>> queue_;
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto queue = std::make_shared<BoundedQueue<T>>(capacity);
  return {BoundedSender<T>(queue), BoundedReceiver<T>(queue)};
}

}  // namespace palv
