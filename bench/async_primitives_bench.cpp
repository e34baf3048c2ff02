// The core's own async primitives against asio's nearest counterparts, each as a gateway
// request uses it, on one thread that runs an io_context (as the gateway thread does):
//  - a reply: a one-shot made, its value sent from a posted handler and received by a waiting
//    coroutine, against an asio channel of capacity 1 made and used the same way;
//  - a request through the host's queue: sent from a posted handler into a long-lived queue of
//    256 and received by a waiting coroutine, against an asio channel of capacity 256;
//  - a wake-up: a long-lived Notify rung from a posted handler and awaited, against an asio
//    channel of capacity 1 of a flag (asio 1.22 cannot instantiate a channel of a bare error
//    code); and the one a request makes and drops
//    (its deadline's signal), made and dropped, against the channel made and dropped;
//  - a lock: an uncontended AsyncMutex taken and released, against an asio channel of
//    capacity 1 used as a semaphore (send to take, receive to release);
//  - a deadline: armed and disarmed before it fires (how nearly every request ends) in the
//    deadline wheel, against a steady_timer of its own armed, cancelled and its aborted
//    handler run.
// Every iteration of both sides ends with one post round trip, which lets handlers the
// iteration queued (a cancelled timer's) run inside it.
// "ratio" is the primitive's time over asio's. The reply and the queue, whose ends the client
// uses from several threads, are also set against asio's concurrent_channel, the channel that
// allows that ("ratio_concurrent").

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/bounded_queue.hpp"
#include "core/clock.hpp"
#include "core/deadline_wheel.hpp"
#include "core/notify.hpp"
#include "core/oneshot.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
template <typename Signature>
using Channel = asio::experimental::channel<Signature>;
// The channel whose ends may be used from any thread, as the core's own primitives' may.
template <typename Signature>
using ConcurrentChannel = asio::experimental::concurrent_channel<Signature>;

const std::string reply_text = R"({"cursor":4182,"session_id":"sess-7d41b2","text":"round trip"})";

// Runs `one(ex)` `count` times in a coroutine on `io`, which this thread runs, and returns the
// time per run in nanoseconds. The run ends with the coroutine, whatever else is armed (the
// wheel's one timer stays armed for the next run).
template <typename One>
double ns_per_run(asio::io_context& io, std::int64_t count, One& one) {
  Steady::duration took{};
  auto body = [](asio::io_context& ctx, std::int64_t n, One& step, Steady::duration& out) -> asio::awaitable<void> {
    const Executor ex = ctx.get_executor();
    const auto start = Steady::now();
    for (std::int64_t i = 0; i < n; ++i) {
      co_await step(ex);
      co_await asio::post(ex, asio::use_awaitable);
    }
    out = Steady::now() - start;
    ctx.stop();
  };
  io.restart();
  asio::co_spawn(io, body(io, count, one, took), asio::detached);
  io.run();
  return std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(count);
}

// `own` and `theirs` in turns, on one io_context for the whole benchmark.
template <typename Own, typename Asio>
void against_asio(benchmark::State& state, asio::io_context& io, Own own, Asio theirs) {
  constexpr std::int64_t per_iteration = 10'000;
  double own_ns = 0, asio_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    own_ns += ns_per_run(io, per_iteration, own);
    asio_ns += ns_per_run(io, per_iteration, theirs);
    ++rounds;
  }
  state.counters["own_ns"] = own_ns / static_cast<double>(rounds);
  state.counters["asio_ns"] = asio_ns / static_cast<double>(rounds);
  state.counters["ratio"] = own_ns / asio_ns;
}

// As against_asio, with asio's thread-safe channel used the same way as a third side:
// "ratio_concurrent" is the primitive's time over that channel's.
template <typename Own, typename Asio, typename Concurrent>
void against_asio(benchmark::State& state, asio::io_context& io, Own own, Asio theirs, Concurrent concurrent) {
  constexpr std::int64_t per_iteration = 10'000;
  double own_ns = 0, asio_ns = 0, concurrent_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    own_ns += ns_per_run(io, per_iteration, own);
    asio_ns += ns_per_run(io, per_iteration, theirs);
    concurrent_ns += ns_per_run(io, per_iteration, concurrent);
    ++rounds;
  }
  state.counters["own_ns"] = own_ns / static_cast<double>(rounds);
  state.counters["asio_ns"] = asio_ns / static_cast<double>(rounds);
  state.counters["concurrent_ns"] = concurrent_ns / static_cast<double>(rounds);
  state.counters["ratio"] = own_ns / asio_ns;
  state.counters["ratio_concurrent"] = own_ns / concurrent_ns;
}

void reply_oneshot(benchmark::State& state) {
  asio::io_context io;
  auto own = [](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = palv::make_oneshot<std::string>();
    asio::post(ex, [tx = std::move(tx)]() mutable { (void)tx.send(reply_text); });
    auto got = co_await rx.receive();
    benchmark::DoNotOptimize(got);
  };
  auto theirs = [](Executor ex) -> asio::awaitable<void> {
    auto ch = std::make_shared<Channel<void(asio::error_code, std::string)>>(ex, 1);
    asio::post(ex, [ch] { (void)ch->try_send(asio::error_code{}, reply_text); });
    auto got = co_await ch->async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(got);
  };
  auto concurrent = [](Executor ex) -> asio::awaitable<void> {
    auto ch = std::make_shared<ConcurrentChannel<void(asio::error_code, std::string)>>(ex, 1);
    asio::post(ex, [ch] { (void)ch->try_send(asio::error_code{}, reply_text); });
    auto got = co_await ch->async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(got);
  };
  against_asio(state, io, own, theirs, concurrent);
}
BENCHMARK(reply_oneshot);

void request_queue(benchmark::State& state) {
  asio::io_context io;
  auto queue = std::make_shared<palv::BoundedQueue<std::string>>(256);
  auto own = [queue](Executor ex) -> asio::awaitable<void> {
    asio::post(ex, [queue] { (void)queue->try_send(reply_text); });
    auto got = co_await queue->receive();
    benchmark::DoNotOptimize(got);
  };
  auto ch = std::make_shared<Channel<void(asio::error_code, std::string)>>(io.get_executor(), 256);
  auto theirs = [ch](Executor ex) -> asio::awaitable<void> {
    asio::post(ex, [ch] { (void)ch->try_send(asio::error_code{}, reply_text); });
    auto got = co_await ch->async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(got);
  };
  auto shared = std::make_shared<ConcurrentChannel<void(asio::error_code, std::string)>>(io.get_executor(), 256);
  auto concurrent = [shared](Executor ex) -> asio::awaitable<void> {
    asio::post(ex, [shared] { (void)shared->try_send(asio::error_code{}, reply_text); });
    auto got = co_await shared->async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(got);
  };
  against_asio(state, io, own, theirs, concurrent);
}
BENCHMARK(request_queue);

void wake_up(benchmark::State& state) {
  asio::io_context io;
  auto notify = std::make_shared<palv::Notify>();
  auto own = [notify](Executor ex) -> asio::awaitable<void> {
    asio::post(ex, [notify] { notify->notify_one(); });
    co_await notify->notified();
  };
  auto theirs = [](Executor ex) -> asio::awaitable<void> {
    auto ch = std::make_shared<Channel<void(asio::error_code, bool)>>(ex, 1);
    asio::post(ex, [ch] { (void)ch->try_send(asio::error_code{}, true); });
    co_await ch->async_receive(asio::use_awaitable);
  };
  against_asio(state, io, own, theirs);
}
BENCHMARK(wake_up);

void wake_up_made_and_dropped(benchmark::State& state) {
  asio::io_context io;
  auto own = [](Executor) -> asio::awaitable<void> {
    auto made = std::make_shared<palv::Notify>();
    benchmark::DoNotOptimize(made);
    co_return;
  };
  auto theirs = [](Executor ex) -> asio::awaitable<void> {
    auto made = std::make_shared<Channel<void(asio::error_code, bool)>>(ex, 1);
    benchmark::DoNotOptimize(made);
    co_return;
  };
  against_asio(state, io, own, theirs);
}
BENCHMARK(wake_up_made_and_dropped);

void lock_uncontended(benchmark::State& state) {
  asio::io_context io;
  auto mutex = std::make_shared<palv::AsyncMutex>();
  auto own = [mutex](Executor) -> asio::awaitable<void> {
    auto guard = co_await mutex->lock();
    guard.unlock();
  };
  auto sem = std::make_shared<Channel<void(asio::error_code, bool)>>(io.get_executor(), 1);
  auto theirs = [sem](Executor) -> asio::awaitable<void> {
    co_await sem->async_send(asio::error_code{}, true, asio::use_awaitable);
    (void)sem->try_receive([](asio::error_code, bool) {});
  };
  against_asio(state, io, own, theirs);
}
BENCHMARK(lock_uncontended);

void deadline_armed_and_disarmed(benchmark::State& state) {
  asio::io_context io;
  std::shared_ptr<palv::Deadlines> wheel = palv::make_deadlines(palv::real_clock(), io.get_executor());
  auto own = [wheel](Executor ex) -> asio::awaitable<void> {
    auto handle = wheel->arm(ex, palv::real_clock().steady_now() + std::chrono::seconds(8),
                             [](palv::Clock::time_point) -> std::optional<palv::Clock::time_point> { return std::nullopt; });
    handle.reset();
    co_return;
  };
  auto theirs = [](Executor ex) -> asio::awaitable<void> {
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(8));
    timer->async_wait([timer](asio::error_code ec) { benchmark::DoNotOptimize(ec); });
    timer->cancel();
    co_return;
  };
  against_asio(state, io, own, theirs);
}
BENCHMARK(deadline_armed_and_disarmed);

}  // namespace

BENCHMARK_MAIN();
