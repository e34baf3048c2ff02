// The memory a capped response body takes: a chunked body (no Content-Length) just under its
// cap, read by the HTTP client from the loopback stand-in, against a buffer grown by appending
// the same pieces (the doubling that once let a 512 MiB cap take 1 GiB). Counters: the buffer's
// room over the body's size, and the room over the cap; the peak resident set is the
// process's, in MiB, for a run of this benchmark alone (--benchmark_filter).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <string>

#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "http/stand_in.hpp"

namespace {

constexpr std::size_t cap = 48u << 20;
constexpr std::size_t body_size = cap - 1;
constexpr std::size_t piece = 16u << 10;  // about what libcurl hands over at a time

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void appended_buffer(benchmark::State& state) {
  const std::string chunk(piece, 'b');
  std::size_t capacity = 0;
  for (auto _ : state) {
    std::string body;
    while (body.size() + piece <= body_size) body.append(chunk);
    body.append(chunk.data(), body_size - body.size());
    capacity = body.capacity();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["room_per_byte"] = static_cast<double>(capacity) / static_cast<double>(body_size);
  state.counters["room_per_cap"] = static_cast<double>(capacity) / static_cast<double>(cap);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void client_capped_body(benchmark::State& state) {
  auto started = palv::testkit::HttpStandIn::start();
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  auto server = std::move(started).value();
  palv::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  auto client = palv::HttpClient::create(runtime, {.max_body_bytes = cap});
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const std::string body(body_size, 'b');
  std::size_t capacity = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server->enqueue("GET", "/x", {.body = body, .chunked = true});
    state.ResumeTiming();
    auto reply = client.value().send_blocking({.url = server->url("/x")});
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      return;
    }
    capacity = reply->body.capacity();
    benchmark::DoNotOptimize(reply->body.data());
  }
  state.counters["room_per_byte"] = static_cast<double>(capacity) / static_cast<double>(body_size);
  state.counters["room_per_cap"] = static_cast<double>(capacity) / static_cast<double>(cap);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(appended_buffer)->Unit(benchmark::kMillisecond);
BENCHMARK(client_capped_body)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
