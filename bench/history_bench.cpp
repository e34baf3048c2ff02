// History I/O: appending a page of events to a session's log and reading the whole log back
// for the page, against their floors in the same run: for an append, raw zlib deflate of the
// page and a write + fdatasync of the deflated bytes to a file in the same folder (every append
// is flushed to the device, and that flush is most of its time); for a read, raw inflate.
// Counters: "ratio_to_deflate_write_sync" and "ratio_to_raw_inflate" (our time over the
// floor's), "disk_bytes_per_event" (one-event pages vs 1 MiB pages: the cost of a gzip member
// per page). A damaged log's endless header field is
// read against zlib's own gzip reader.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "history/event_log.hpp"
#include "history/store.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

Json event(std::uint64_t seq) {
  return {{"seq", seq},
          {"at_ms", 1718031234567 + seq},
          {"payload",
           {{"type", "item_delta"},
            {"item_id", "msg-" + std::to_string(seq / 10)},
            {"delta", "Les tests passent maintenant — j'ai corrigé parse_header() et ajouté un cas vide."}}}};
}

std::vector<Json> page_of(std::size_t count, std::uint64_t first) {
  std::vector<Json> page;
  for (std::size_t i = 0; i < count; ++i) page.push_back(event(first + i));
  return page;
}

std::string page_text(const std::vector<Json>& page) {
  std::string text;
  for (const Json& e : page) text += palv::dump_json(e) + "\n";
  return text;
}

std::string raw_deflate(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 6);
  out.resize(size);
  return out;
}

// The floor under an append: the page deflated, written at the end of an open file and flushed
// to the device, as many times as the appends ran. False when the file could not be written.
bool deflate_write_sync(const fs::path& file, const std::string& text, std::int64_t times) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::int64_t i = 0; i < times && ok; ++i) {
    const std::string member = raw_deflate(text);
    ok = ::write(fd, member.data(), member.size()) == static_cast<ssize_t>(member.size()) && ::fdatasync(fd) == 0;
  }
  ::close(fd);
  return ok;
}

struct Folder {
  fs::path root = fs::temp_directory_path() / ("palv-history-bench-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(root);
    ::setenv("GW_CLIENT_DATA_DIR", root.c_str(), 1);
  }
  ~Folder() { fs::remove_all(root); }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Appends pages of `events_per_page` events (flushed to the device, as stored for real).
void append_pages(benchmark::State& state) {
  Folder folder;
  const auto per_page = static_cast<std::size_t>(state.range(0));
  const fs::path dir = palv::history::history_session_dir("local", "bench");
  fs::create_directories(dir);
  palv::history::State s{.host_id = "local", .session_id = "bench", .next_offset = {}, .meta = nullptr, .unlisted_ms = {}};
  const auto page = page_of(per_page, 1);
  const std::string text = page_text(page);
  Clock::duration own{};
  std::int64_t pages = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!palv::history::append_history_page(dir, s, page).ok()) {
      state.SkipWithError("append failed");
      return;
    }
    own += Clock::now() - t0;
    ++pages;
  }
  // The floor on the same bytes, as many times, outside the timed loop.
  const auto t0 = Clock::now();
  if (!deflate_write_sync(dir / "floor.gz", text, pages)) {
    state.SkipWithError("the floor's write failed");
    return;
  }
  const auto floor = Clock::now() - t0;
  state.counters["ratio_to_deflate_write_sync"] = seconds(own) / seconds(floor);
  state.counters["disk_bytes_per_event"] =
      static_cast<double>(s.gz_len) / static_cast<double>(pages * static_cast<std::int64_t>(per_page));
  state.SetItemsProcessed(pages * static_cast<std::int64_t>(per_page));
}
// One-event pages against pages of about 1 MiB (each event is about 200 bytes).
BENCHMARK(append_pages)->Arg(1)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Reads the stored history of ("local", "bench") once per iteration; the time of the reads, and
// their number in `reads` (0 after a read that failed, the run then marked with the error).
Clock::duration time_reads(benchmark::State& state, std::int64_t& reads) {
  Clock::duration own{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto text = palv::history::read_history_events("local", "bench");
    own += Clock::now() - t0;
    if (!text.ok()) {
      state.SkipWithError("read failed");
      reads = 0;
      return own;
    }
    benchmark::DoNotOptimize(text);
    ++reads;
  }
  return own;
}

// Reads a stored log of 100 pages back as the page's reply.
void read_history(benchmark::State& state) {
  Folder folder;
  const fs::path dir = palv::history::history_session_dir("local", "bench");
  fs::create_directories(dir);
  palv::history::State s{.host_id = "local", .session_id = "bench", .next_offset = {}, .meta = nullptr, .unlisted_ms = {}};
  std::string all_text;
  std::vector<std::string> members;
  for (int p = 0; p < 100; ++p) {
    const auto page = page_of(200, static_cast<std::uint64_t>(p) * 200 + 1);
    (void)palv::history::append_history_page(dir, s, page);
    members.push_back(raw_deflate(page_text(page)));
    all_text += page_text(page);
  }
  s.last_seq = 20000;
  (void)palv::history::save_history_state(dir, s);
  std::int64_t reads = 0;
  const Clock::duration own = time_reads(state, reads);
  if (reads == 0) return;
  std::string out(all_text.size() / 100 + 1024, '\0');
  const auto t0 = Clock::now();
  for (std::int64_t i = 0; i < reads; ++i) {
    for (const auto& m : members) {
      uLongf size = static_cast<uLongf>(out.size());
      uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(m.data()),
                 static_cast<uLong>(m.size()));
      benchmark::DoNotOptimize(out);
    }
  }
  const auto raw = Clock::now() - t0;
  state.counters["ratio_to_raw_inflate"] = seconds(own) / seconds(raw);
  state.SetBytesProcessed(reads * static_cast<std::int64_t>(all_text.size()));
}
BENCHMARK(read_history)->Unit(benchmark::kMillisecond);

// Reads a damaged or hostile log of `range(0)` bytes whose name field never ends, against
// zlib's own gzip reader taking the same bytes: with `range(1)` 0 one member's header; with 1
// member starts laid end to end, each with such a name (the reader takes up again at each).
void read_endless_header_field(benchmark::State& state) {
  Folder folder;
  const auto name_bytes = static_cast<std::size_t>(state.range(0));
  const fs::path dir = palv::history::history_session_dir("local", "bench");
  fs::create_directories(dir);
  std::string log;
  if (state.range(1) == 0) {
    log = {'\x1F', '\x8B', '\x08', '\x08', 0, 0, 0, 0, 0, 3};
    log.append(name_bytes, 'n');
  } else {
    const std::string start = {'\x1F', '\x8B', '\x08', '\x08', 1, 1, 1, 1, 1, 3};  // no zero byte anywhere
    while (log.size() < name_bytes) log += start;
  }
  {
    std::FILE* f = std::fopen((dir / "events.jsonl.gz").c_str(), "wb");
    std::fwrite(log.data(), 1, log.size(), f);
    std::fclose(f);
  }
  palv::history::State s{.host_id = "local", .session_id = "bench", .next_offset = {}, .meta = nullptr, .unlisted_ms = {}};
  s.gz_len = log.size();
  (void)palv::history::save_history_state(dir, s);
  std::int64_t reads = 0;
  const Clock::duration own = time_reads(state, reads);
  if (reads == 0) return;
  std::string out(1024, '\0');
  const auto t0 = Clock::now();
  for (std::int64_t i = 0; i < reads; ++i) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(log.data());
    z.avail_in = static_cast<uInt>(log.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    benchmark::DoNotOptimize(inflate(&z, Z_NO_FLUSH));
    inflateEnd(&z);
  }
  const auto raw = Clock::now() - t0;
  state.counters["ratio_to_raw_inflate"] = seconds(own) / seconds(raw);
  state.SetBytesProcessed(reads * static_cast<std::int64_t>(log.size()));
}
BENCHMARK(read_endless_header_field)
    ->Args({64 << 10, 0})
    ->Args({1 << 20, 0})
    ->Args({64 << 10, 1})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
