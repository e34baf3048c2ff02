// The gateway connection's hot paths against raw baselines measured in the same run:
//  - gateway_request round trips through the host actor to the stand-in gw (through the
//    stand-in wsl.exe), at 1, 16 and 256 concurrent callers, against the same number of raw
//    line echoes over the same kind of pipe (wsl.exe -e cat) written and read directly;
//  - events through GwEvents to a page channel, against formatting and joining the same
//    events into batches by hand;
//  - a gateway's notification lines through the line step and GwEvents to a page channel,
//    against reading each line strictly and writing its event into batches by hand.
//    Both run on GwEvents' own thread in turns of 64, as the client's connections emit on the
//    gateway thread where GwEvents lives, and are timed until GwEvents has taken the last event.
//    Where an event's time goes (perf, cpu-clock, two pinned cores): formerly a third of it
//    went to copying batches as they doubled towards 256 KiB and to faulting in the fresh
//    pages of each (memmove, page faults); the batch now starts at the size the last one
//    reached. Each event's text is its own allocation, posted to GwEvents' strand (about 0.2 µs
//    more an event than joining by hand). The rest is writing the params (nlohmann's
//    serializer, as in the baseline). For lines, reading the line (nlohmann's lexer and the
//    value it builds, about two thirds) is the same as the baseline's; the params are not
//    written out again when the line already holds their compact form, which pays for the
//    line's UTF-8 check, the subscription tracking and the batching.
//  - a flood from the gateway (100,000 notifications as fast as the pipe takes them, then a
//    16 MiB reply) and the process's resident memory idle, at its peak and afterwards.
// The "ratio" counters are the benchmark's time per item over its baseline's; "ratio_gw" is a
// round trip through the client over the same lines written straight to a gw pipe.
// "floor_ns" is the same round through an event loop that does nothing but the client's system
// calls (IdealLoop: one coroutine on a thread of its own, a gw pipe of its own); "floor_ratio_gw"
// is what any client on asio's reactor pays over the straight pipe, "ratio_floor" what this
// client's own work adds to that.
//
// Where a request waits, and on which thread (strace -ff, perf record, /proc schedstat; this
// machine is a VM, where a system call and above all a thread's wake-up cost far more than
// the client's own code):
//  - everything a request touches runs on the gateway thread (Runtime::gateway_executor()):
//    the page's gw_request command, the caller's coroutine, the host's run loop, line pump and
//    deadline wheel, with no strand (one thread needs none). The caller queues the request and
//    its ring runs the run loop inside the send, which writes every request queued at that
//    moment in one write (up to 64 KiB); the caller waits; the thread sleeps in epoll_wait
//    until the reply comes; the pump reads up to 256 KiB, matches the reply and, once its
//    line is handled, wakes the caller inside that step, so a caller in a row writes its next
//    request before the pump reads on. One timer serves every deadline.
//  - 1 caller in a row: per request the thread makes a read, a write, an empty read (asio
//    reads before it waits, and 1.22.1 never takes a short read for a drained pipe) and an
//    epoll_wait, against the straight pipe's write and blocking read; nothing else wakes.
//    Before these changes, on the runtime's four shared workers, the same request made about
//    3.4 futex wake-ups and three epoll_waits, the scheduler handing each of its three
//    handlers (the reply's read, the caller, the run loop) to an idle worker.
//  - 1 caller posted from another thread, as the page's requests come: two thread hand-offs
//    more than the straight pipe makes (the caller's thread to the gateway thread through
//    asio's eventfd, and the answer back through a futex). "handoff_ns" times just those two,
//    an empty task posted to the gateway thread and waited for, in the same run; on this VM
//    it costs a third to a half of the gateway's own round trip. "ratio_gw_handoff" sets the
//    client's time against the gateway's plus the hand-offs'.
//  - 16 and 256 callers: the first request is written at once, inside its caller's send; the
//    callers queued behind it join the next write while the gateway answers the first, and a
//    read takes the replies there are, each caller woken in line order. Before, the run loop's
//    ring ran only after every queued caller had run, so nothing was written until all 256
//    had queued, and the gateway sat idle meanwhile.
//  - weighed, measured, not taken:
//    - every wake-up inside the waking call (asio::dispatch for all of them): about what the
//      two inline hand-offs above give, but a caller or the run loop would then run inside
//      whatever woke it, e.g. the run loop while it walks its pending requests to fail them,
//      or the line step between matching a reply and noting what the line changed. The
//      inline hand-offs are made only where the waking side holds nothing: the queue's ring
//      when a request is sent (a ring from close() is mailed as before), and the pump's
//      replies once their line is done;
//    - spinning on the pipe or on the hand-off instead of sleeping: it would cut the wake-ups
//      but keep a core busy while any request is out, on a desktop client;
//    - after a short read, waiting for readability and then reading: it trades the empty read
//      for an epoll_ctl (asio 1.22.1 re-registers the descriptor for a wait), equal in
//      alternating runs; a Unix socket pair instead of the pipe skips no read either;
//    - a thread of its own per connection doing blocking reads (a prototype, on the shared
//      workers): many callers gained, 1 caller lost (the chunk reached a worker through one
//      more wake-up), and a blocking read needs a stop signal and a join that a gateway's
//      escaped descendant holding the pipe cannot hold up;
//    - the deadline wheel's allocations and mutex takes (3-4 and 2 per request): a small share
//      of the client's own code, itself a small share of the samples.
// Medians of 5 on four pinned cores of an idle 8-core VM (straight to the gw 36-49 us per
// request with 1 caller, 21-29 with 16, 18-25 with 256), three alternating pairs of runs:
// before the two inline hand-offs, posted 1 caller 2.40-3.29, 1 caller 20 in a row 1.42-1.62,
// 16 callers 1.42-1.45, 256 callers 1.18-1.26; after, posted 2.30-2.47 (1.33-1.46 against the
// gw and the hand-offs, which took 28-31 us), in a row 1.18-1.44, 16 callers 1.11-1.20, 256
// callers 0.92-1.06 (the client's first write starts the gw on its work sooner than the
// baseline's one write of all 256). Before the gateway thread, on the four shared workers
// (another VM of the same kind): posted 2.74, in a row 2.33, 16 callers 1.79, 256 callers 1.58.
// With the floor beside them, medians of 5 on cores 2-7 shared with other work (load average
// 31-37 on the 8 cores; straight to the gw 20-46 us with 1 caller, 17-58 with 16, 12-24 with
// 256), three runs: posted 1.51-1.86 against the gw and the hand-offs, in a row 1.06-2.83, 16
// callers 1.28-4.31, 256 callers 1.61-1.69, against the gw. The floor over the gw: in a row
// 1.05-1.48, 16 callers 0.76-1.12, 256 callers 0.98-1.08; posted, the floor is the hand-offs'
// (the client's posted round is 1.00-1.36 of the floor's). The client over the floor: in a row
// 1.50-1.62, 16 callers 1.37-1.54 (3.84 in a run where the floor itself stood at 1.12), 256
// callers 1.54-1.81. So under load the client's own work per request (about half a floor
// round: the reply's strict read into a value, the request's records, its deadline and reply
// channel, each behind its lock) is what stands above the 1.3x and 1.5x goals, not its
// system calls or wake-ups, which are the floor's; perf shows that work spread thin (the JSON
// reader about a seventh of the thread's own samples, then malloc and free, the primitives'
// locks, shared_ptr counts), nothing big enough alone to take out.
// Medians over repetitions, on four cores of their own (give the load average with them):
//   taskset -c 4-7 build/bench/gateway_bench --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "gateway/gw_control.hpp"
#include "gateway/standins.hpp"
#include "gateway/events.hpp"
#include "gateway/frames.hpp"
#include "gateway/line_step.hpp"
#include "gateway/manager.hpp"
#include "gateway/page_registration.hpp"
#include "gateway/request.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"
#include "support/process_memory.hpp"


namespace {

using namespace palv;
using namespace palv::gateway;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

const Json echo_params = Json{{"session_id", "sess-7d41b2"}, {"cursor", 4182}, {"text", "round trip"}};

class ConnectedSignal : public PageChannel {
 public:
  Status send_text(std::string text) override {
    std::lock_guard lock(m_);
    if (text.find("\"gateway.connected\"") != std::string::npos) connected_ = true;
    for (auto at = text.find(flood_method); at != std::string::npos; at = text.find(flood_method, at + 1)) ++flooded_;
    cv_.notify_all();
    return {};
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_; });
  }
  // Until `count` flood notifications in all have reached the page.
  bool wait_flooded(std::uint64_t count) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return flooded_ >= count; });
  }
  static constexpr std::string_view flood_method = "\"bench.flood\"";

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::uint64_t flooded_ = 0;
};

// One connected host for the whole run.
struct World {
  World() {
    testkit::put_standins_first_on_path();
    char tmpl[] = "/tmp/palv-gwb-XXXXXX";
    data_dir = ::mkdtemp(tmpl);
    palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
    events = GwEvents::create(rt.executor());
    manager = std::make_unique<GatewayManager>(
        rt, GatewayManagerOptions{.clock = &real_clock(), .p2p = {}, .wsl = WslGateway{testkit::standin_gw_path(), data_dir}});
    page = std::make_shared<ConnectedSignal>();
    events->set_channel(page);
    auto connect = [](GatewayManager& m, EventSink sink) -> asio::awaitable<void> {
      co_await gateway_connect(m, "local", LocalTarget{}, std::move(sink));
    };
    asio::co_spawn(rt.executor(), connect(*manager, events->sink()), asio::detached);
    ok = page->wait();
  }
  ~World() {
    manager.reset();
    rt.stop();
    std::string cmd = "rm -rf '" + data_dir + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }

  // `callers` concurrent callers on the gateway thread, each making `in_a_row` gateway_request calls
  // one after the other; returns when all have answered, with the time from the first
  // caller's start to the last answer as measured on the gateway thread (none when a request failed).
  std::optional<Steady::duration> round(int callers, int in_a_row) {
    struct Shared {
      std::mutex m;
      std::optional<Steady::time_point> first_start;
      Steady::time_point last_end;
      int left = 0;
      bool all_ok = true;
      std::promise<void> done;
    } shared;
    shared.left = callers;
    for (int i = 0; i < callers; ++i) {
      auto one = [](GatewayManager& m, int count, Shared& sh) -> asio::awaitable<void> {
        const auto start = Steady::now();
        bool good = true;
        for (int k = 0; k < count; ++k) {
          ReplyValue r = co_await gateway_request(m, "local", "test.echo", echo_params, std::nullopt);
          if (!r.ok()) good = false;
        }
        const auto end = Steady::now();
        std::lock_guard lock(sh.m);
        if (!sh.first_start || start < *sh.first_start) sh.first_start = start;
        sh.last_end = std::max(sh.last_end, end);
        sh.all_ok = sh.all_ok && good;
        if (--sh.left == 0) sh.done.set_value();
      };
      asio::co_spawn(rt.gateway_executor(), one(*manager, in_a_row, shared), asio::detached);
    }
    shared.done.get_future().wait();
    std::lock_guard lock(shared.m);
    if (!shared.all_ok) return std::nullopt;
    return shared.last_end - *shared.first_start;
  }

  // The two thread hand-offs a posted round makes and the straight pipe does not: an empty
  // task posted to the gateway thread, and its end signalled back to the waiting thread.
  void hand_off_and_back() {
    std::promise<void> back;
    asio::post(rt.gateway_executor(), [&back] { back.set_value(); });
    back.get_future().wait();
  }

  Runtime rt{RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  std::string data_dir;
  std::shared_ptr<GwEvents> events;
  std::unique_ptr<GatewayManager> manager;
  std::shared_ptr<ConnectedSignal> page;
  bool ok = false;
};

World& world() {
  static World w;
  return w;
}

// `wsl.exe -e PROGRAM ARGS...` with piped standard input and output; none when it did not start.
palv::Child through_wsl(const std::vector<std::string>& program) {
  auto cmd = palv::wsl_command();
  cmd.args.push_back("-e");
  cmd.args.insert(cmd.args.end(), program.begin(), program.end());
  auto c = palv::spawn(cmd, {.in = palv::Stdio::pipe, .out = palv::Stdio::pipe, .err = palv::Stdio::null,
                              .kill_on_drop = true});
  return c ? std::move(c).value() : palv::Child{};
}

// The baseline: the same request lines echoed by `cat` behind wsl.exe, `callers` written then
// `callers` read back, on blocking descriptors.
class RawEcho {
 public:
  // cat for the baseline; gw pipe to see the stand-in's own cost.
  explicit RawEcho(const std::vector<std::string>& program) : child_(through_wsl(program)) {}
  bool ok() const { return child_.pid() > 0; }
  void round(int lines, std::uint64_t& id) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += request_frame_line(++id, "test.echo", echo_params);
    std::size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::write(child_.stdin_fd(), out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    int seen = 0;
    char buf[65536];
    while (seen < lines) {
      const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
    }
  }

 private:
  palv::Child child_;
};

// The floor of an event loop: the same lines to a gw pipe of its own, written and read by one
// coroutine on an io_context that one thread of its own runs, as the client's gateway thread
// does, with the same system calls a request makes there (a write, a read, the empty read
// asio makes before it waits, an epoll_wait) and nothing else: no queue, no deadline, no
// line step. A round is posted to it from the benchmark's thread and its end signalled back,
// as a posted request's is; requests in a row are timed on its thread.
class IdealLoop {
 public:
  explicit IdealLoop(const std::vector<std::string>& program) : child_(through_wsl(program)) {
    if (!ok()) return;
    in_.emplace(io_, child_.release_stdin());
    out_.emplace(io_, child_.release_stdout());
    std::error_code ignored;
    in_->non_blocking(true, ignored);
    out_->non_blocking(true, ignored);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~IdealLoop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return child_.pid() > 0; }
  // As World::round: `callers` lines written at once, then their replies read, `in_a_row` times.
  std::optional<Steady::duration> round(int callers, int in_a_row, std::uint64_t& id) {
    std::promise<std::optional<Steady::duration>> done;
    auto body = [](IdealLoop& self, int lines, int count, std::uint64_t& next,
                   std::promise<std::optional<Steady::duration>>& p) -> asio::awaitable<void> {
      const auto start = Steady::now();
      std::optional<Steady::duration> took;
      if (co_await self.exchange(lines, count, next)) took = Steady::now() - start;
      p.set_value(took);
    };
    asio::co_spawn(io_, body(*this, callers, in_a_row, id, done), asio::detached);
    return done.get_future().get();
  }

 private:
  asio::awaitable<bool> exchange(int lines, int count, std::uint64_t& id) {
    for (int k = 0; k < count; ++k) {
      std::string out;
      for (int i = 0; i < lines; ++i) out += request_frame_line(++id, "test.echo", echo_params);
      std::error_code ec;
      co_await asio::async_write(*in_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      int seen = 0;
      while (seen < lines) {
        const std::size_t n =
            co_await out_->async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        seen += static_cast<int>(std::count(buffer_.data(), buffer_.data() + n, '\n'));
      }
    }
    co_return true;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  palv::Child child_;
  std::optional<asio::posix::stream_descriptor> in_, out_;
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
  std::thread thread_;
};

double ns_per(Steady::duration d, std::int64_t items) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(items);
}

double seconds_of(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The client's rounds alternate with slices of the same rounds written straight to a gw pipe
// and through `cat` (about 20 ms of each in turn), so that load which comes and goes on the
// machine weighs on the client and on its baselines alike, while each side stays warm within
// its slice (a round against a process idle since the other side's round costs twice as
// much). The benchmark's time is the client's alone.
// Arguments: the concurrent callers, and the requests each makes in a row per round: 1 posts
// every request from the benchmark's thread and waits for it there, which is how the page's
// requests come (the window's thread starts the command's coroutine on the gateway thread and
// gets its answer back: two thread hand-offs per request); more is a caller on the gateway
// thread, timed there from the round's first request to its last answer, which measures the
// gateway client alone.
void gateway_request_round_trip(benchmark::State& state) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("the stand-in gateway did not connect");
    return;
  }
  const int callers = static_cast<int>(state.range(0));
  const int in_a_row = static_cast<int>(state.range(1));
  const int slice_rounds = std::max(2, 200 / (callers * in_a_row));
  RawEcho raw({"cat"});
  // The same lines straight to a gw pipe of its own, so the stand-in's own share shows.
  RawEcho direct({testkit::standin_gw_path(), "pipe", "--data-dir", w.data_dir + "/direct"});
  IdealLoop ideal({testkit::standin_gw_path(), "pipe", "--data-dir", w.data_dir + "/ideal"});
  if (!raw.ok() || !direct.ok() || !ideal.ok()) {
    state.SkipWithError("could not start the raw echoes");
    return;
  }
  std::uint64_t id = 0;
  raw.round(callers, id);  // all started and answering before the timing starts
  direct.round(callers, id);
  (void)ideal.round(callers, 1, id);
  Steady::duration own{}, gw{}, base{}, handoffs{}, floor{};
  int owed = 0;  // client rounds not yet matched by baseline rounds
  auto baselines = [&] {
    const auto start = Steady::now();
    for (int i = 0; i < owed * in_a_row; ++i) direct.round(callers, id);
    const auto direct_done = Steady::now();
    for (int i = 0; i < owed * in_a_row; ++i) raw.round(callers, id);
    const auto raw_done = Steady::now();
    if (in_a_row == 1) {
      for (int i = 0; i < owed; ++i) w.hand_off_and_back();
    }
    const auto handoffs_done = Steady::now();
    for (int i = 0; i < owed; ++i) {
      const auto round_start = Steady::now();
      const std::optional<Steady::duration> on_loop = ideal.round(callers, in_a_row, id);
      floor += in_a_row > 1 && on_loop ? *on_loop : Steady::now() - round_start;
    }
    gw += direct_done - start;
    base += raw_done - direct_done;
    handoffs += handoffs_done - raw_done;
    owed = 0;
  };
  for (auto _ : state) {
    const auto start = Steady::now();
    const std::optional<Steady::duration> on_runtime = w.round(callers, in_a_row);
    if (!on_runtime) {
      state.SkipWithError("a request failed");
      return;
    }
    // Requests in a row are timed on the gateway thread, without the post that starts the round and
    // the wake-up that ends it; single requests include both, as the page's do.
    const auto took = in_a_row > 1 ? *on_runtime : Steady::now() - start;
    own += took;
    state.SetIterationTime(seconds_of(took));
    if (++owed == slice_rounds) baselines();
  }
  baselines();
  const auto items = static_cast<std::int64_t>(state.iterations()) * callers * in_a_row;
  state.SetItemsProcessed(items);
  state.counters["gw_direct_ns"] = ns_per(gw, items);
  state.counters["raw_ns"] = ns_per(base, items);
  state.counters["ratio"] = ns_per(own, items) / ns_per(base, items);
  state.counters["ratio_gw"] = ns_per(own, items) / ns_per(gw, items);
  state.counters["floor_ns"] = ns_per(floor, items);
  state.counters["floor_ratio_gw"] = ns_per(floor, items) / ns_per(gw, items);
  state.counters["ratio_floor"] = ns_per(own, items) / ns_per(floor, items);
  if (in_a_row == 1) {
    state.counters["handoff_ns"] = ns_per(handoffs, items);
    state.counters["ratio_gw_handoff"] = ns_per(own, items) / ns_per(gw + handoffs, items);
  }
}
BENCHMARK(gateway_request_round_trip)
    ->ArgNames({"callers", "in_a_row"})
    ->Args({1, 1})
    ->Args({1, 20})
    ->Args({16, 1})
    ->Args({256, 1})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

class CountingChannel : public PageChannel {
 public:
  Status send_text(std::string text) override {
    bytes_ += text.size();
    batches_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::uint64_t batches() const { return batches_.load(); }

 private:
  std::atomic<std::uint64_t> batches_{0};
  std::size_t bytes_ = 0;
};

const GwEvent sample_event{"local", "event",
                           Json{{"subscription_id", "page-3f2a9c1e:sess-7d41"},
                                {"seq", 4182},
                                {"event", {{"type", "item.delta"}, {"text", "Les tests passent maintenant."}}}}};

// GwEvents sending to a counting page channel from a thread of its own, the one the events
// are emitted on, as the client's connections emit on the gateway thread where GwEvents lives.
struct EventsToPage {
  EventsToPage() { events->set_channel(std::make_shared<CountingChannel>()); }
  ~EventsToPage() {
    guard.reset();
    sender.join();
  }
  // Runs `step` `count` times on the events' thread, in turns of a connection's line pump
  // (GwEvents takes what they emitted between turns), and waits until it has taken the last.
  // Returns the time it took.
  template <typename Step>
  Steady::duration in_turns(std::int64_t count, Step& step) {
    constexpr std::int64_t per_turn = 64;
    std::promise<void> done;
    std::function<void(std::int64_t)> turn = [&](std::int64_t left) {
      const std::int64_t n = std::min(left, per_turn);
      for (std::int64_t i = 0; i < n; ++i) step();
      if (left > n) {
        asio::post(io, [&turn, left, n] { turn(left - n); });
      } else {
        asio::post(io, [&] { asio::post(io, [&] { done.set_value(); }); });
      }
    };
    const auto start = Steady::now();
    asio::post(io, [&] { turn(count); });
    done.get_future().wait();
    return Steady::now() - start;
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread sender{[this] { io.run(); }};
  std::shared_ptr<GwEvents> events = GwEvents::create(io.get_executor());
};

// The baseline's batches: event texts joined by hand into 256 KiB arrays.
class HandBatches {
 public:
  void add(const GwEvent& event) {
    batch_ += batch_.empty() ? '[' : ',';
    format_gw_event(event, batch_);
    if (batch_.size() >= gw_events_flush_bytes) {
      batch_ += ']';
      benchmark::DoNotOptimize(batch_.data());
      batch_.clear();
    }
  }

 private:
  std::string batch_;
};

// Times `own` and then `baseline`, `state.iterations()` items each, and reports their ratio.
template <typename Own, typename Baseline>
void time_against_baseline(benchmark::State& state, Own own, Baseline baseline) {
  const auto start = Steady::now();
  for (auto _ : state) own();
  const auto items = static_cast<std::int64_t>(state.iterations());
  const double own_ns = ns_per(Steady::now() - start, items);
  const auto raw_start = Steady::now();
  for (std::int64_t i = 0; i < items; ++i) baseline();
  const double base_ns = ns_per(Steady::now() - raw_start, items);
  state.SetItemsProcessed(items);
  state.counters["raw_ns"] = base_ns;
  state.counters["ratio"] = own_ns / base_ns;
}

// Times `own` and then `baseline` on the events' thread, in turns (EventsToPage::in_turns), and
// reports their ratio.
template <typename Own, typename Baseline>
void time_in_turns(benchmark::State& state, EventsToPage& rig, Own& own, Baseline& baseline) {
  constexpr std::int64_t per_iteration = 10'000;
  Steady::duration own_time{}, base_time{};
  for (auto _ : state) {
    const auto t = rig.in_turns(per_iteration, own);
    own_time += t;
    state.SetIterationTime(std::chrono::duration<double>(t).count());
    base_time += rig.in_turns(per_iteration, baseline);
  }
  const auto items = static_cast<std::int64_t>(state.iterations()) * per_iteration;
  state.SetItemsProcessed(items);
  state.counters["raw_ns"] = ns_per(base_time, items);
  state.counters["ratio"] = ns_per(own_time, items) / ns_per(base_time, items);
}

void gw_events_throughput(benchmark::State& state) {
  EventsToPage rig;
  HandBatches by_hand;
  auto own = [&] { rig.events->emit(sample_event); };
  auto baseline = [&] { by_hand.add(sample_event); };
  time_in_turns(state, rig, own, baseline);
}
BENCHMARK(gw_events_throughput)->UseManualTime();

// The same notification as the gateway writes it, one line per event.
const std::string sample_line =
    R"({"method":"event","params":{"event":{"text":"Les tests passent maintenant.","type":"item.delta"},"seq":4182,"subscription_id":"page-3f2a9c1e:sess-7d41"}})";

// Notification lines of a live connection through the line step and GwEvents to a page channel,
// against what any forwarder must do by hand: read each line strictly, then write its event
// text into 256 KiB batches.
void gw_events_from_lines(benchmark::State& state) {
  EventsToPage rig;
  const std::string host_id = "local";
  const EventSink sink = rig.events->sink();
  Subscriptions subscriptions;
  AttachRetries retries;
  std::unordered_set<std::string> attached;
  PendingRequests pending;
  LineState line_state{host_id, sink, subscriptions, retries, attached, pending, std::nullopt};
  std::string line;
  HandBatches by_hand;
  auto own = [&] {
    line = sample_line;
    gateway_line_step(line_state, line, Clock::time_point{});
  };
  auto baseline = [&] {
    line = sample_line;
    auto value = parse_json(line, {.refuse_duplicate_keys = false, .refuse_invalid_utf8 = false});
    if (value) by_hand.add(GwEvent{host_id, value->at("method").get<std::string>(), std::move(value->at("params"))});
  };
  time_in_turns(state, rig, own, baseline);
}
BENCHMARK(gw_events_from_lines)->UseManualTime();

void gateway_flood_memory(benchmark::State& state) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("the stand-in gateway did not connect");
    return;
  }
  constexpr std::uint64_t flood_events = 100'000;
  std::string lines;
  for (std::uint64_t i = 0; i < flood_events; ++i) {
    lines += R"({"method":"bench.flood","params":{"subscription_id":"page-3f2a9c1e:sess-7d41","seq":)";
    lines += std::to_string(i);
    lines += R"(,"event":{"type":"item.delta","text":"Les tests passent maintenant."}}})";
    lines += '\n';
  }
  testkit::GwControl control(w.data_dir);
  std::uint64_t flooded = 0;
  double idle = 0, peak = 0, after = 0;
  for (auto _ : state) {
    idle = testkit::process_memory_mib("VmRSS:");
    testkit::reset_peak_memory();
    if (!control.send(nlohmann::json{{"op", "raw"}, {"text", lines}}, std::chrono::seconds(30))) {
      state.SkipWithError("the stand-in gateway did not take the flood");
      return;
    }
    flooded += flood_events;
    if (!w.page->wait_flooded(flooded)) {
      state.SkipWithError("the flood did not reach the page");
      return;
    }
    std::promise<bool> replied;
    auto big = [](GatewayManager& m, std::promise<bool>& p) -> asio::awaitable<void> {
      // As fast as the pipe takes it: the stand-in otherwise streams a reply in 4 KiB pieces
      // 10 ms apart, which made this one reply take 40 s.
      Json params{{"bytes", 16u << 20}, {"chunk_bytes", 1u << 20}, {"pause_ms", 0}};
      ReplyValue r = co_await gateway_request(m, "local", "test.stream", std::move(params), std::nullopt);
      p.set_value(r.ok() && r.value().at("data").get_ref<const std::string&>().size() == (16u << 20));
    };
    asio::co_spawn(w.rt.executor(), big(*w.manager, replied), asio::detached);
    if (!replied.get_future().get()) {
      state.SkipWithError("the 16 MiB reply did not arrive whole");
      return;
    }
    peak = testkit::process_memory_mib("VmHWM:");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = testkit::process_memory_mib("VmRSS:");
  }
  state.counters["idle_rss_mib"] = idle;
  state.counters["peak_rss_mib"] = peak;
  state.counters["after_rss_mib"] = after;
}
BENCHMARK(gateway_flood_memory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
