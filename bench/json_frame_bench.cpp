// Reading and rewriting one gateway notification: the strict reader followed by the sorted
// compact writer, against nlohmann's own parse and dump of the same line in the same run.
// The "ratio" counter of the strict benchmark is its time per frame over the baseline's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.hpp"

namespace {

// An "event" notification as a gateway writes it: a few hundred bytes, nested params,
// non-ASCII text, large integers.
const std::string frame =
    R"({"method":"event","params":{"subscription_id":"page-3f2a9c1e:sess-7d41","seq":4182,)"
    R"("at_ms":1718031234567,"payload":{"type":"item.delta","session_id":"sess-7d41b2",)"
    R"("turn_id":"turn-0192","item":{"id":"msg-88","kind":"assistant_message","index":3,)"
    R"("delta":{"text":"Les tests passent maintenant \u2014 j'ai corrigé la fonction )"
    R"(parse_header() et ajouté un cas « vide ».","offset":1024},"usage":{"input_tokens":18233,)"
    R"("output_tokens":412,"cached":true}},"files":["src/parse.rs","tests/parse_test.rs"],)"
    R"("cost_usd":0.0143,"pending":null}}})";

double per_frame_ns(std::chrono::steady_clock::duration d, std::int64_t frames) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(frames);
}

void baseline_round(std::string& out) {
  auto value = nlohmann::json::parse(frame);
  out = value.dump();
}

void nlohmann_parse_dump(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    baseline_round(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(nlohmann_parse_dump);

void strict_parse_dump(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto value = palv::parse_json(frame);
    if (!value.ok()) {
      state.SkipWithError("frame did not parse");
      return;
    }
    std::string out = palv::dump_json(*value);
    benchmark::DoNotOptimize(out);
  }
  const auto frames = static_cast<std::int64_t>(state.iterations());
  const double own = per_frame_ns(std::chrono::steady_clock::now() - start, frames);
  // The baseline runs the same number of frames right after, outside the timed loop, so the
  // ratio compares like with like even when this benchmark is run on its own.
  std::string out;
  const auto base_start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < frames; ++i) {
    baseline_round(out);
    benchmark::DoNotOptimize(out);
  }
  const double base = per_frame_ns(std::chrono::steady_clock::now() - base_start, frames);
  if (base > 0) state.counters["ratio"] = own / base;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(strict_parse_dump);

}  // namespace

BENCHMARK_MAIN();
