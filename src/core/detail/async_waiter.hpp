#pragma once
// Internals shared by the async primitives: a parked coroutine (Waiter), a FIFO of them
// (WaitList) and park(), which suspends the calling coroutine on a primitive until the
// primitive wakes it or the coroutine's cancellation slot fires.
//
// Thread rules. Every primitive keeps its state behind one std::mutex; waiters are linked,
// unlinked and marked under that mutex, and resumed only after it is released. A resume never
// runs the coroutine inline: it is posted to the waiter's own executor, so waking from any
// thread is safe and nobody's code runs under a primitive's lock. Cancellation follows asio's
// rule: a cancellation signal is emitted from the waiting coroutine's executor (a strand when
// the io_context runs on several threads), as for any asio operation. A parked waiter is
// resumed through its executor even when its primitive is destroyed, so primitives with
// waiters must go before the io_context they run on.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace palv::detail {

class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// One parked coroutine. All fields are guarded by the owning primitive's mutex.
class Waiter {
 public:
  enum class Phase { parked, woken, cancelled };

  virtual ~Waiter() = default;

  // Posts the coroutine's resumption with `ec` to its executor. Called at most once, without
  // the primitive's lock held (the phase change that decided it was made under the lock).
  virtual void resume(std::error_code ec) = 0;
  // As resume(), but queued as a continuation of the calling thread's work (asio::defer): a
  // worker thread of the waiter's io_context runs it after its current handler instead of
  // waking another thread for it. For hand-offs on hot paths (a reply, a queued item).
  virtual void resume_continuation(std::error_code ec) { resume(ec); }
  // As resume_continuation(), but run inside this call when the calling thread is the waiter's
  // executor's (asio::dispatch): the woken coroutine goes first, until it next waits.
  virtual void resume_now(std::error_code ec) { resume_continuation(ec); }

  Phase phase = Phase::parked;
  // Owner-defined: what the waiter waits for (rwlock: reader or writer), set when enlisted.
  int kind = 0;
  // Owner-defined: how it was woken (notify: one or all), set by pop().
  int woken_by = 0;
  // Sort key of ordered lists (a sleeper's deadline), see WaitList::insert_ordered.
  std::int64_t order_key = 0;

 private:
  friend class WaitList;
  std::list<WaiterPtr>* list_ = nullptr;
  std::list<WaiterPtr>::iterator pos_;
};

// FIFO of parked waiters with O(1) removal of any member.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  Waiter& front() const { return *items_.front(); }

  void push(WaiterPtr w) {
    Waiter& ref = *w;
    items_.push_back(std::move(w));
    ref.list_ = &items_;
    ref.pos_ = std::prev(items_.end());
  }

  // Links `w` after every waiter whose order_key is not greater than its own (FIFO among
  // equal keys). Linear in the list's length.
  void insert_ordered(WaiterPtr w) {
    Waiter& ref = *w;
    auto pos = items_.end();
    while (pos != items_.begin() && (*std::prev(pos))->order_key > ref.order_key) --pos;
    ref.pos_ = items_.insert(pos, std::move(w));
    ref.list_ = &items_;
  }

  // Unlinks the first waiter, marks it woken by `woken_by` and returns it (null when empty).
  WaiterPtr pop(int woken_by = 0) {
    if (items_.empty()) return nullptr;
    WaiterPtr w = std::move(items_.front());
    items_.pop_front();
    w->list_ = nullptr;
    w->phase = Waiter::Phase::woken;
    w->woken_by = woken_by;
    return w;
  }

  // Moves every waiter to `out`, marked woken by `woken_by`.
  void pop_all(std::vector<WaiterPtr>& out, int woken_by = 0) {
    while (auto w = pop(woken_by)) out.push_back(std::move(w));
  }

  // Removes `w` from whichever list holds it; no effect when it is not linked.
  static void unlink(Waiter& w) {
    if (w.list_ == nullptr) return;
    std::list<WaiterPtr>* list = w.list_;
    w.list_ = nullptr;
    list->erase(w.pos_);  // may drop the list's reference to `w`; callers hold their own
  }

 private:
  std::list<WaiterPtr> items_;
};

inline void resume_all(std::vector<WaiterPtr>& waiters, std::error_code ec = {}) {
  for (auto& w : waiters) w->resume(ec);
  waiters.clear();
}

// How a waker resumes its waiters: Waiter::resume, resume_continuation or resume_now.
using ResumeWay = void (Waiter::*)(std::error_code);

// resume_all() the given way.
inline void resume_all_by(std::vector<WaiterPtr>& waiters, ResumeWay way) {
  for (auto& w : waiters) ((*w).*way)({});
  waiters.clear();
}

// resume_all() through resume_continuation().
inline void resume_all_continuing(std::vector<WaiterPtr>& waiters) {
  resume_all_by(waiters, &Waiter::resume_continuation);
}

template <typename Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}

  void resume(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }
  void resume_continuation(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::defer(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }
  void resume_now(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::dispatch(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
};

// A waiter that is a callback, not a coroutine: woken, it calls `ring` on the waking thread.
class RingWaiter final : public Waiter {
 public:
  explicit RingWaiter(std::function<void()> ring) : ring_(std::move(ring)) {}
  void resume(std::error_code) override {
    if (auto ring = std::exchange(ring_, nullptr)) ring();
  }

 private:
  std::function<void()> ring_;
};

// Installed in the waiting coroutine's cancellation slot. The awaitable's handler clears the
// slot when it is invoked, so this object may be destroyed from another thread as soon as
// resume() has posted: everything used after that is copied to locals first.
template <typename State, typename OnCancel>
class ParkCanceller {
 public:
  ParkCanceller(std::shared_ptr<State> state, WaiterPtr waiter, OnCancel on_cancel)
      : state_(std::move(state)), waiter_(std::move(waiter)), on_cancel_(std::move(on_cancel)) {}

  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    std::shared_ptr<State> state = state_;
    WaiterPtr waiter = waiter_;
    std::vector<WaiterPtr> wake;
    {
      std::lock_guard lock(state->mutex);
      if (waiter->phase != Waiter::Phase::parked) return;
      waiter->phase = Waiter::Phase::cancelled;
      WaitList::unlink(*waiter);
      on_cancel_(*state, wake);
    }
    waiter->resume(asio::error::operation_aborted);
    resume_all(wake);
  }

 private:
  std::shared_ptr<State> state_;
  WaiterPtr waiter_;
  OnCancel on_cancel_;
};

// What a primitive does, under its lock, when one of its waiters leaves by cancellation: the
// waiter is already unlinked; this may hand what the waiter blocked to others in `wake`.
struct NoCancelHook {
  template <typename State>
  void operator()(State&, std::vector<WaiterPtr>&) const {}
};

struct ParkResult {
  std::error_code ec;  // success when woken, operation_aborted when cancelled or aborted
  int woken_by = 0;    // the waiter's woken_by when it was woken
};

// Suspends the calling coroutine on `state`. `enlist(WaiterPtr)` runs under state->mutex: it
// either links the waiter into one of the state's lists and returns true, or returns false
// when the operation can complete at once (having done any hand-off itself and set woken_by),
// which resumes the coroutine with success. Throws operation_aborted when the coroutine was
// already cancelled (asio's co_await rule).
template <typename State, typename Enlist, typename OnCancel = NoCancelHook>
asio::awaitable<ParkResult> park(std::shared_ptr<State> state, Enlist enlist,
                                 OnCancel on_cancel = {}) {
  static_assert(std::is_trivially_destructible_v<Enlist> &&
                    std::is_trivially_destructible_v<OnCancel>,
                "closures passed in a co_await expression must be trivially destructible");
  WaiterPtr parked_waiter;
  // Every closure in a co_await expression here captures by reference or trivially: g++ 12
  // destroys such a closure temporary twice, harmless only when its destructor is trivial.
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [&state, &enlist, &on_cancel, &parked_waiter](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<HandlerWaiter<H>>(std::move(handler));
        parked_waiter = waiter;
        // The canceller goes in before the waiter is visible to other threads, so that no
        // wake-up can invoke the handler (which clears the slot) while the slot is written.
        if (slot.is_connected()) {
          slot.template emplace<ParkCanceller<State, OnCancel>>(state, waiter, on_cancel);
        }
        bool parked = false;
        {
          std::lock_guard lock(state->mutex);
          if (waiter->phase == Waiter::Phase::cancelled) return;
          parked = enlist(WaiterPtr(waiter));
          if (!parked) waiter->phase = Waiter::Phase::woken;
        }
        if (!parked) waiter->resume({});
      },
      token);
  // woken_by was written under the state's lock before the resumption was posted.
  co_return ParkResult{ec, ec ? 0 : parked_waiter->woken_by};
}

// A primitive that was handed something by a wake-up reads the coroutine's cancellation state
// on resumption (`co_await asio::this_coro::cancellation_state`, which never throws) and gives
// the thing back when cancelled, so that the losing branch of a race never swallows an item,
// a permit or a lock.
inline bool is_cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

inline std::system_error aborted_error() {
  return std::system_error(asio::error::operation_aborted);
}

// Resumes every waiter of the given lists with operation_aborted; used by destructors so that
// no coroutine stays parked on a primitive that is gone.
template <typename State, typename... Lists>
void abort_waiters(State& state, Lists&... lists) {
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lock(state.mutex);
    (lists.pop_all(wake), ...);
  }
  resume_all(wake, asio::error::operation_aborted);
}

}  // namespace palv::detail
