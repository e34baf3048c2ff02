#pragma once
// A wake-up for coroutines of one strand: wait() parks until the next notify_all(). An asio
// timer that never expires is the park; cancelling it is the wake-up. Used on one strand
// only, so it needs no lock.

#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace palv::account {

class Wakeup {
 public:
  // Returns after the next notify_all(), or when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    std::shared_ptr<asio::steady_timer> timer = timer_;
    if (!timer) {
      timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   asio::steady_timer::time_point::max());
      timer_ = timer;
    }
    (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // Wakes every coroutine parked in wait() now; a later wait() waits for the next call.
  void notify_all() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace palv::account
