#include "core/deadline_wheel.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace palv {
namespace {

using time_point = Deadlines::time_point;

class DeadlineWheel final : public Deadlines, public std::enable_shared_from_this<DeadlineWheel> {
 public:
  explicit DeadlineWheel(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  Handle arm(const asio::any_io_executor&, time_point due, OnDue on_due) override {
    auto entry = std::make_shared<Entry>(std::move(on_due));
    {
      std::lock_guard lock(mutex_);
      link(entry, due);
    }
    return Handle([weak = weak_from_this(), entry] {
      if (auto self = weak.lock()) self->disarm(*entry);
    });
  }

  std::size_t armed() const override {
    std::lock_guard lock(mutex_);
    return due_.size();
  }

 private:
  struct Entry;
  using Map = std::multimap<time_point, std::shared_ptr<Entry>>;
  struct Entry {
    explicit Entry(OnDue f) : on_due(std::move(f)) {}
    OnDue on_due;
    Map::iterator pos;
    bool linked = false;
    bool disarmed = false;
  };

  // Under the lock.
  void link(const std::shared_ptr<Entry>& entry, time_point due) {
    entry->pos = due_.emplace(due, entry);
    entry->linked = true;
    if (!armed_for_ || due < *armed_for_) wait_for(due);
  }

  void disarm(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.disarmed = true;
    if (entry.linked) {
      due_.erase(entry.pos);
      entry.linked = false;
    }
    // The timer keeps its instant: when it fires with nothing due it waits for the next entry.
  }

  // Under the lock. A newer wait supersedes the one under way, which then reports a stale
  // generation when it completes.
  void wait_for(time_point due) {
    armed_for_ = due;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(due);  // asio saturates an instant too far out for its wait
    timer_.async_wait([weak = weak_from_this(), generation](const std::error_code& ec) {
      if (ec) return;  // superseded (cancelled) or the wheel is going
      if (auto self = weak.lock()) self->fire(generation);
    });
  }

  void fire(std::uint64_t generation) {
    std::vector<std::shared_ptr<Entry>> due_now;
    const time_point now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      armed_for_.reset();
      while (!due_.empty() && due_.begin()->first <= now) {
        due_now.push_back(std::move(due_.begin()->second));
        due_.erase(due_.begin());
        due_now.back()->linked = false;
      }
    }
    for (auto& entry : due_now) {
      std::optional<time_point> again = entry->on_due(now);
      if (!again) continue;
      std::lock_guard lock(mutex_);
      if (!entry->disarmed) link(entry, *again);
    }
    std::lock_guard lock(mutex_);
    if (!due_.empty() && !armed_for_) wait_for(due_.begin()->first);
  }

  mutable std::mutex mutex_;
  asio::steady_timer timer_;  // guarded by mutex_
  Map due_;
  std::optional<time_point> armed_for_;  // the instant the timer waits for; none when idle
  std::uint64_t generation_ = 0;
};

// One task per deadline, sleeping on the clock. The task runs on a strand of its own, to
// which the handle's disarm is dispatched (asio's rule: a cancellation comes from the
// cancelled task's executor); from an idle strand that runs at once.
class SleepingDeadlines final : public Deadlines {
 public:
  explicit SleepingDeadlines(Clock& clock) : clock_(clock), armed_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  Handle arm(const asio::any_io_executor& caller, time_point due, OnDue on_due) override {
    auto strand = asio::make_strand(caller);
    auto signal = std::make_shared<asio::cancellation_signal>();
    ++*armed_;
    auto body = sleeper(clock_, due, std::move(on_due), armed_);
    // co_spawn itself, not spawn_logged: the async core sits below logging. The sleeper ends
    // by its disarm (operation_aborted) or after its callback, which throws nothing.
    asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return Handle([strand, signal] {
      asio::dispatch(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    });
  }

  std::size_t armed() const override { return armed_->load(); }

 private:
  static asio::awaitable<void> sleeper(Clock& clock, time_point due, OnDue on_due,
                                       std::shared_ptr<std::atomic<std::size_t>> armed) {
    struct Count {
      std::atomic<std::size_t>& n;
      ~Count() { --n; }
    } count{*armed};
    try {
      for (;;) {
        co_await clock.sleep_until(due);
        std::optional<time_point> again = on_due(clock.steady_now());
        if (!again) co_return;
        due = *again;
      }
    } catch (const std::exception&) {
      // disarmed
    }
  }

  Clock& clock_;
  std::shared_ptr<std::atomic<std::size_t>> armed_;
};

}  // namespace

std::shared_ptr<Deadlines> make_deadlines(Clock& clock, asio::any_io_executor executor) {
  if (&clock == &real_clock()) return std::make_shared<DeadlineWheel>(std::move(executor));
  return std::make_shared<SleepingDeadlines>(clock);
}

}  // namespace palv
