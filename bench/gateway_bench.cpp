// The gateway connection's hot paths against raw baselines measured in the same run:
//  - gateway_request round trips through the host actor to the stand-in gw (through the
//    stand-in wsl.exe), at 1, 16 and 256 concurrent callers, against the same number of raw
//    line echoes over the same kind of pipe (wsl.exe -e cat) written and read directly;
//  - events through GwEvents to a page channel, against formatting and joining the same
//    events into batches by hand;
//  - a gateway's notification lines through the line step and GwEvents to a page channel,
//    against reading each line strictly and writing its event into batches by hand.
//    Where an event's time goes (perf, cpu-clock, two pinned cores): formerly a third of it
//    went to copying batches as they doubled towards 256 KiB and to faulting in the fresh
//    pages of each (memmove, page faults), and one allocation per event for its text; the
//    batch now starts at the size the last one reached, and an event is formatted into a text
//    its thread keeps. What is left is writing the params (nlohmann's serializer, about
//    two thirds, as in the baseline). For lines, reading the line (nlohmann's lexer and the
//    value it builds, about two thirds) is the same as the baseline's; the params are not
//    written out again when the line already holds their compact form, which pays for the
//    line's UTF-8 check, the subscription tracking and the batching.
//  - a flood from the gateway (100,000 notifications as fast as the pipe takes them, then a
//    16 MiB reply) and the process's resident memory idle, at its peak and afterwards.
// The "ratio" counters are the benchmark's time per item over its baseline's; "ratio_gw" is a
// round trip through the client over the same lines written straight to a gw pipe.
//
// Where a request waits, and on which thread (strace -f, perf record and perf stat on two
// pinned cores; this machine is a VM, where a thread's wake-up costs far more than a call):
//  - the request runs in its caller's coroutine; the host is found under a plain mutex, not
//    the hosts' lock; the deadline is an entry of one timer; the queued request rings the run
//    loop itself and the reply wakes the caller, each as a continuation of the waking thread's
//    work (asio::defer); the line pump handles a reply where it reads it; every request queued
//    when the run loop writes joins that write (up to 64 KiB), and a read takes up to 256 KiB.
//    Under 16 posted callers (strace) a write carries 1.8 requests, about 9 writes a round:
//    the callers arrive one by one as the posts wake workers, and each finds the loop free; a
//    write held back one scheduler turn would gather only callers already queued behind the
//    run loop on the same worker, which join its write as it is;
//  - 1 caller on the runtime (in_a_row) crosses no thread of its own: the reply wakes a worker
//    in epoll_wait, which reads it, hands it to the caller, finds the pipe empty on its next
//    read, and writes the caller's next request from the run loop. Two costs are asio's: its
//    scheduler, taking a handler while its reactor task is queued behind it, wakes an idle
//    worker to take over epoll (a futex wake and that worker's switch, every request), and it
//    reads a descriptor speculatively before it waits (in asio 1.22.1 no read, of a descriptor
//    or a socket, tells the reactor that a short read drained it), hence the empty read: five
//    system calls against the straight pipe's two. Under strace (which slows it down) the
//    four workers make about 3.4 futex wakes and 3 epoll_wait per request: the reactor task
//    goes round behind each of the three handlers a request takes (the reply's read, the
//    caller, the run loop), and each turn may wake one more worker; perf: most samples are
//    the kernel's (switches, pipe and futex wake-ups);
//  - 1 caller posted from another thread (the page's requests come so) crosses three threads
//    (to a worker, the reply's epoll wake-up, back to that thread) where the pipe crosses one;
//  - 256 callers (strace -f, which slows everything down): about 5 futex calls per request on
//    the client's workers; the stand-in gw writes each reply on its own, so the client's reads
//    find a few replies each, and every read and every batch of woken callers goes through the
//    shared scheduler, which hands handlers on to idle workers (a wake-up each);
//  - weighed, measured, not taken:
//    - after a short read, waiting for readability and then reading: sound on asio 1.22.1 (a
//      wait is queued without a speculative try, and queuing it re-registers the descriptor
//      with EPOLL_CTL_MOD under the descriptor's lock, which makes the kernel report bytes
//      already there, so no edge is lost), but it only trades the empty read for an epoll_ctl:
//      equal within noise in alternating runs (in a row 1.94/1.97 against 1.94/1.95); the
//      child's output through a Unix socket pair instead of a pipe does not skip it either
//      (strace: about 1.5 empty recvfrom per request), asio 1.22.1 taking a socket for drained
//      only at its end;
//    - reading without the reactor while bytes come (a plain read first, the wait only when it
//      finds the pipe empty): one more call per request with 1 caller, no gain seen elsewhere
//      (two alternating pairs of runs);
//    - a thread of its own per connection doing blocking reads, handing the chunks to the line
//      pump through a bounded queue (prototype): 256 callers gain much (1.52-1.89 against
//      2.50-2.90), the reads being taken off the scheduler and the chunks read meanwhile
//      handled in one turn; but 1 caller in a row loses (1.77-2.80, 3 of 4 runs worse, against
//      1.93-1.96: the chunk reaches a worker through a futex wake and that worker's switch, in
//      series, where today the worker woken by epoll handles it itself), posted and 16 callers
//      swing both ways (2.47-4.09 and 1.80-2.16). Made sound it also needs a stop signal the
//      blocking read can see (poll on the pipe and an eventfd: two calls per chunk), back
//      pressure without polling, and a join that a gw's escaped descendant holding the pipe
//      cannot hold up;
//    - the doorbell running the run loop at once on the caller's thread (asio::dispatch onto
//      the actor's strand) instead of after the caller's handler: a handler less per request,
//      no clear change (1 caller in a row 2.03/1.81 against 2.02/1.87; 256 callers 1.81/1.39
//      against 2.07/1.58, inside this machine's swing), and a ring from the queue's close()
//      would then run the connection's end inside whoever closes it;
//    - holding the next read back behind the caller's write puts a second handler in the
//      queue, for which the scheduler wakes one more worker; asio's one-thread concurrency hint
//      (no worker wakes another) keeps every post a worker makes on that worker, for the whole
//      application; writing a posted request's frame from the caller's thread would need the
//      connection's writer and request table behind a lock instead of the actor's strand, and
//      would save only the first of the three crossings; the deadline wheel's allocations and
//      mutex takes (3-4 and 2 per request) are a small share of the client's own code
//      (DeadlineWheel::link 0.4 % of the samples under 256 callers), which is itself a small
//      share of the samples.
//  - under 16 callers (perf record --call-graph dwarf, an earlier session) writing the request
//    line took about 3.5 % of the workers' time (the client's own compact writer); the rest was
//    mostly the kernel's (writes that wake the gw, futex wake-ups and waits, thread switches),
//    allocation about a tenth.
// Medians of 5, this session, with the machine loaded by other work (load average 17-23 on 8
// cores; straight to the gw 8.4 us per request with 1 caller, 7.3 us with 16, 6.9 us with
// 256), six runs: posted 1 caller 2.64-2.96 (23-25 us), 1 caller 20 in a row 1.93-1.96, 16
// callers 1.90-1.99, 256 callers 2.50-2.90. Idle, earlier: 2.86, 2.05, 1.49, 1.36 (straight
// 42.9 us with 1 caller). At load 6-12 the same code swings wider (posted 2.65-3.51, in a
// row 1.87-2.89), presumably as idle cores sleep deeper under a lighter load. The goal (1.5
// with 1 caller, 1.3 with 16 and 256) is not met: what is left per request is the
// scheduler's wake-ups and switches, not the client's code: with
// the bench's runtime at one worker (a change made for the measurement only; asio then wakes
// no other worker), the same client gives 1 caller in a row 1.49/1.50, 16 callers 1.69/1.81,
// 256 callers 1.48/1.53, against 2.21/2.48, 2.08/2.39 and 1.54/1.90 at four workers in
// alternating runs (load average 6-9). A caller's thread that also waits for the reply is
// what the straight pipe has and the shared four-worker scheduler cannot give.
// Medians over repetitions, on two cores of their own (give the load average with them):
//   taskset -c 6,7 build/bench/gateway_bench --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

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
    palv::set_wsl_gateway({testkit::standin_gw_path(), data_dir});
    events = GwEvents::create(rt.executor());
    manager = std::make_unique<GatewayManager>(
        GatewayManagerOptions{.executor = rt.gateway_executor(), .blocking = rt.blocking_executor(), .clock = &real_clock(), .p2p = {}, .one_thread = true});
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

// The baseline: the same request lines echoed by `cat` behind wsl.exe, `callers` written then
// `callers` read back, on blocking descriptors.
class RawEcho {
 public:
  // `wsl.exe -e PROGRAM ARGS...`: cat for the baseline; gw pipe to see the stand-in's own cost.
  explicit RawEcho(std::vector<std::string> program) {
    auto cmd = palv::wsl_command();
    cmd.args.push_back("-e");
    cmd.args.insert(cmd.args.end(), program.begin(), program.end());
    auto c = palv::spawn(cmd, {.in = palv::Stdio::pipe, .out = palv::Stdio::pipe, .err = palv::Stdio::null,
                                .kill_on_drop = true});
    if (c) child_ = std::move(c).value();
  }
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
  if (!raw.ok() || !direct.ok()) {
    state.SkipWithError("could not start the raw echoes");
    return;
  }
  std::uint64_t id = 0;
  raw.round(callers, id);  // both started and answering before the timing starts
  direct.round(callers, id);
  Steady::duration own{}, gw{}, base{}, handoffs{};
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
    gw += direct_done - start;
    base += raw_done - direct_done;
    handoffs += Steady::now() - raw_done;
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

// GwEvents sending to a counting page channel from a thread of its own.
struct EventsToPage {
  EventsToPage() { events->set_channel(std::make_shared<CountingChannel>()); }
  ~EventsToPage() {
    guard.reset();
    sender.join();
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

void gw_events_throughput(benchmark::State& state) {
  EventsToPage rig;
  HandBatches by_hand;
  time_against_baseline(state, [&] { rig.events->emit(sample_event); }, [&] { by_hand.add(sample_event); });
}
BENCHMARK(gw_events_throughput)->UseRealTime();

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
  time_against_baseline(
      state,
      [&] {
        line = sample_line;
        gateway_line_step(line_state, line, Clock::time_point{});
      },
      [&] {
        line = sample_line;
        auto value = parse_json(line, {.refuse_duplicate_keys = false, .refuse_invalid_utf8 = false});
        if (value) by_hand.add(GwEvent{host_id, value->at("method").get<std::string>(), std::move(value->at("params"))});
      });
}
BENCHMARK(gw_events_from_lines)->UseRealTime();

// The process's resident memory now, and at its peak since the last reset, in MiB.
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
    idle = status_mib("VmRSS:");
    reset_peak_rss();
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
    peak = status_mib("VmHWM:");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = status_mib("VmRSS:");
  }
  state.counters["idle_rss_mib"] = idle;
  state.counters["peak_rss_mib"] = peak;
  state.counters["after_rss_mib"] = after;
}
BENCHMARK(gateway_flood_memory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
