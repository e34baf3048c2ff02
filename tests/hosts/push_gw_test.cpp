// Pushing the shipped gw: the upload and its gzip member, the platform names, the marker
// reader of the terminal road over scripted frames, and whole-program pushes through the
// stand-in gw's upload methods and through a real shell in a terminal on it.
#include <gtest/gtest.h>

#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "gateway/manager_teardown.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"
#include "gateway/scripted_reader.hpp"
#include "gateway/standins.hpp"
#include "hosts/push_gw.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::hosts {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
constexpr auto wait_limit = 60s;

using testkit::ScriptedReader;

std::string frame(std::uint8_t kind, std::string_view payload) { return tools::encode_terminal_frame(kind, payload); }

// The values (or the error) of waiting for each marker in turn over the given frames.
std::vector<std::string> markers(std::deque<std::string> frames, std::vector<std::string> wanted) {
  // The lambda captures nothing and takes its inputs by value, so they live in the coroutine frame
  // for as long as the coroutine runs.
  auto body = [](std::deque<std::string> f, std::vector<std::string> w) -> asio::awaitable<std::vector<std::string>> {
    PushTerminal t;
    t.stream.reader = std::make_unique<tools::StreamReader>(std::make_unique<ScriptedReader>(std::move(f)));
    std::vector<std::string> out;
    for (const auto& m : w) {
      // One PushTerminal serves all the waits, so bytes read past one marker's line stay with it
      // for the next marker. A fresh terminal per marker would lose them.
      auto got = co_await wait_for_marker(t, m, real_clock(), 10s);
      out.push_back(got ? "value [" + got.value() + "]" : "error " + got.error());
    }
    co_return out;
  };
  asio::io_context io;
  auto f = asio::co_spawn(io, body(std::move(frames), std::move(wanted)), asio::use_future);
  // Runs the coroutine on this thread and returns once no work is left, so the future is ready by
  // the time get() is called. An exception from the body is rethrown there.
  io.run();
  return f.get();
}

// Each row lists the frames, the markers to wait for in order, and the text markers() must return
// for them. A row that ends in an error has that error as its last entry.
TEST(PushMarkers, ReaderCases) {
  struct Case {
    const char* name;
    std::deque<std::string> frames;
    std::vector<std::string> wanted, seen;
  };
  // In the first row \107 is the octal escape for G, so the echoed command never spells GW1: and
  // only printf's output does. The second row shows that a marker may start in mid-line, that it
  // may be split between frames, and that trailing carriage returns are dropped. The oversized
  // frame is a bare header: kind 0, then the big-endian length 0x00100001, 1048577 bytes, one more
  // than 1 MiB. The GW5: line holds 1048570 bytes after its first frame and 1048670 after the
  // second, which passes the 1048576 limit.
  const Case cases[] = {
      {"an echoed command line holds no marker",
       {frame(0, "printf '\\107W1:%s-%s\\n' x\r\n"), frame(0, "GW1:Linux-x86_64\r\n")},
       {"GW1:"},
       {"value [Linux-x86_64]"}},
      {"a marker line split over frames, output after it kept",
       {frame(0, "noise GW"), frame(0, "3:/tmp/d"), frame(0, "\r\r\nGW4:abc 1\nrest")},
       {"GW3:", "GW4:"},
       {"value [/tmp/d]", "value [abc 1]"}},
      {"a bare marker", {frame(0, "GW2\n")}, {"GW2"}, {"value []"}},
      {"other kinds are ignored",
       {frame(1, "abcd"), frame(4, "abcd"), frame(5, ""), frame(0, "GW1:x\n")},
       {"GW1:"},
       {"value [x]"}},
      {"an exit ends the wait", {frame(0, "GW1:no line end"), frame(2, std::string(4, '\0'))}, {"GW1:"},
       {"error the terminal on that machine closed (the shell exited)"}},
      {"the end of the stream", {frame(0, "GW"), frame(0, "1").substr(0, 3)}, {"GW1:"},
       {"error the terminal on that machine closed (early eof)"}},
      {"a frame past the cap",
       {std::string("\x00\x00\x10\x00\x01", 5)},
       {"GW1:"},
       {"error the terminal on that machine closed (the terminal stream is corrupt)"}},
      {"a marker line past the cap",
       {frame(0, "GW5:" + std::string(max_marker_line_bytes - 10, 'x')), frame(0, std::string(100, 'y'))},
       {"GW5:"},
       {"error the terminal on that machine sent a line longer than 1048576 bytes"}},
      {"invalid UTF-8 in a value is replaced", {frame(0, "GW4:\xff ok\n")}, {"GW4:"}, {"value [\xef\xbf\xbd ok]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markers(c.frames, c.wanted), c.seen);
  }
}

// The deadline covers the whole wait: frames that arrive without the marker do not extend it.
TEST(PushMarkers, TheWaitEndsAfterItsDeadline) {
  // Time moves only through advance(), so a 60 second deadline can be tested to the second without
  // waiting for it.
  ManualClock clock;
  asio::io_context io;
  auto body = [](ManualClock& c) -> asio::awaitable<std::string> {
    PushTerminal t;
    // Together the frames read "GW1 not yet", which never contains "GW1:". The stalling reader
    // then leaves the wait pending instead of reporting the end of the stream, so only the
    // deadline can finish it.
    std::deque<std::string> frames{frame(0, "GW1"), frame(0, " not yet")};
    t.stream.reader = std::make_unique<tools::StreamReader>(ScriptedReader::stalling(std::move(frames)));
    auto got = co_await wait_for_marker(t, "GW1:", c, 60s);
    co_return got ? "value " + got.value() : got.error();
  };
  auto f = asio::co_spawn(io, body(clock), asio::use_future);
  std::thread runner([&io] { io.run(); });
  // The wait has to be asleep on the clock before time moves. If the clock advanced first, the
  // deadline would be counted from the later time and the 60 seconds below would not reach it.
  // EXPECT is used because a failing ASSERT would return while runner is still joinable, which
  // ends the process.
  EXPECT_TRUE(clock.wait_for_sleepers(1, 10'000ms));
  clock.advance(59s);
  // At 59 of 60 seconds the wait must still be pending; the 100ms are real time, given to the
  // other thread to finish too early if it is going to.
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  clock.advance(1s);
  const bool ended = f.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended);
  // get() would block for good on a wait that never ended, so the value is read only when the
  // future is ready.
  if (ended) {
    EXPECT_EQ(f.get(), "the machine stopped answering in the terminal");
  }
  // Stopping the context lets run() return even if the coroutine is still waiting, so that join()
  // cannot hang.
  io.stop();
  runner.join();
}

// The system name is lowercased and Darwin becomes macos, while arm64 becomes aarch64 only in that
// exact spelling: "ARM64" passes through unchanged. Surrounding blanks and the terminal's carriage
// return are trimmed. A name without a dash gives an empty machine part, hence "linux-".
TEST(PushPlatform, UnameNames) {
  EXPECT_EQ(remote_platform_from_uname("Darwin-arm64"), "macos-aarch64");
  EXPECT_EQ(remote_platform_from_uname("  Linux-aarch64 \r"), "linux-aarch64");
  EXPECT_EQ(remote_platform_from_uname("FreeBSD-amd64"), "freebsd-amd64");
  EXPECT_EQ(remote_platform_from_uname("Linux"), "linux-");
  EXPECT_EQ(remote_platform_from_uname("Linux-ARM64"), "linux-ARM64");
  EXPECT_EQ(own_platform(), PALV_PLATFORM_TARGET);
}

TEST(PushUpload, OneGzipMemberWithAPlainHeader) {
  testkit::TempDir dir{"palv-push"};
  const fs::path file = dir.path() / "gw";
  std::string raw(300'000, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 7919) >> 5);
  ASSERT_TRUE(testkit::write_file(file, raw));
  auto upload = prepare_gw_upload(file);
  ASSERT_TRUE(upload) << upload.error();
  // The checksum is taken over the gw itself, not over the compressed bytes that travel.
  EXPECT_EQ(upload.value().sha256, sha256_hex(raw));
  // The ten header bytes carry no file name, a zero modification time and 0xff for an unknown
  // system, so nothing about the local file or machine gets into the upload.
  EXPECT_EQ(upload.value().gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  std::string back(raw.size(), '\0');
  uLongf n = back.size();
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only the gzip format, so a raw deflate or zlib
  // stream would fail here.
  ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(upload.value().gz.data());
  z.avail_in = static_cast<uInt>(upload.value().gz.size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(n);
  // Z_STREAM_END means that the stream's own checksum and length matched as well. The output
  // buffer has exactly the size of raw, so a stream that unpacked to more would not reach it.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  EXPECT_EQ(back, raw);
  auto missing = prepare_gw_upload(dir.path() / "nothing");
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // system's reason after the colon is left open.
  EXPECT_EQ(missing.error().rfind("reading " + (dir.path() / "nothing").string() + ": ", 0), 0u) << missing.error();
}

// What the page's gateway channel received: the push_progress items as (sent, total, version).
class ProgressChannel final : public gateway::PageChannel {
 public:
  struct Step {
    std::uint64_t sent, total;
    std::string version;
    bool operator==(const Step&) const = default;
  };
  // Each text is a JSON array of items, and items of other methods are skipped. It is called from
  // the sending side while the test thread reads, so both lists are changed under the lock.
  Status send_text(std::string text) override {
    std::lock_guard lock(m_);
    for (const auto& item : Json::parse(text)) {
      if (item["method"] != "gateway.push_progress") continue;
      // Dumping the parsed item again sorts its keys, so a test can compare it with a fixed string
      // whatever the key order was on arrival.
      items_.push_back(item.dump());
      const Json& p = item["params"];
      steps_.push_back({p["sent"].get<std::uint64_t>(), p["total"].get<std::uint64_t>(), p["version"]});
    }
    cv_.notify_all();
    return {};
  }
  // The steps once `count` have arrived (or what arrived within the wait).
  std::vector<Step> steps(std::size_t count) {
    std::unique_lock lock(m_);
    // Progress may still be on its way when the push has already returned, hence the wait. All the
    // steps are handed back, not just the first count, so a surplus step that has arrived makes
    // the comparison fail too.
    cv_.wait_for(lock, 10s, [&] { return steps_.size() >= count; });
    return steps_;
  }
  std::vector<std::string> items() {
    std::lock_guard lock(m_);
    return items_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Step> steps_;
  std::vector<std::string> items_;
};

// Builds the expected steps of one push: total and version stay the same and only the sent count
// changes.
std::vector<ProgressChannel::Step> steps_of(std::vector<std::uint64_t> sent, std::uint64_t total,
                                            const std::string& version) {
  std::vector<ProgressChannel::Step> out;
  for (auto s : sent) out.push_back({s, total, version});
  return out;
}

// Whole-program pushes to the stand-in gw reached through wsl.exe. The gw pushed is a copy of
// the stand-in without its debugging sections: the same program, a fraction of the bytes.
class PushE2E : public ::testing::Test {
 protected:
  // The copy is made once for the suite, since the tests only read it. It lives behind a raw
  // static pointer that TearDownTestSuite deletes, so pushed_gw() is valid only between the two.
  static void SetUpTestSuite() {
    pushed_dir_ = new testkit::TempDir{"palv-push-bin"};
    const fs::path copy = pushed_dir_->path() / "gw";
    const std::string strip = "objcopy --strip-all '" + testkit::standin_gw_path() + "' '" + copy.string() + "'";
    if (std::system(strip.c_str()) != 0) fs::copy_file(testkit::standin_gw_path(), copy);
  }
  static void TearDownTestSuite() {
    delete pushed_dir_;
    pushed_dir_ = nullptr;
  }
  static fs::path pushed_gw() { return pushed_dir_->path() / "gw"; }

  void SetUp() override {
    testkit::put_standins_first_on_path();
    palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
    events_ = gateway::GwEvents::create(rt_.executor());
    events_->set_channel(channel_);
    manager_ = std::make_unique<gateway::GatewayManager>(
        rt_, gateway::GatewayManagerOptions{
                 .clock = &real_clock(), .p2p = {}, .wsl = WslGateway{testkit::standin_gw_path(), data_.path()}});
  }
  // Ends the manager while the runtime still runs. The members are destroyed only after this, in
  // reverse order, so rt_ also outlives manager_ and events_.
  void TearDown() override { palv::testing::end_gateway_manager(rt_, manager_); }
  PushResult push(const fs::path& gw, const std::string& version, bool allow_downgrade = false) {
    auto body = [&]() -> asio::awaitable<std::optional<PushResult>> {
      // The result of connecting is not looked at: in ThroughTheUploadMethods the machine runs
      // another version than expected, and the push must work all the same.
      co_await gateway::gateway_connect(*manager_, "local", gateway::LocalTarget{}, events_->sink());
      PushProgress progress = push_progress_events(events_, "local", version);
      co_return co_await push_gw(gw, *manager_, "local", version, progress, true, allow_downgrade);
    };
    auto f = asio::co_spawn(rt_.executor(), body(), asio::use_future);
    // The coroutine holds references to this function's arguments and locals. Returning after a
    // timeout would leave it running on a dead stack frame, so the process is aborted instead.
    if (f.wait_for(wait_limit) != std::future_status::ready) {
      ADD_FAILURE() << "the push did not finish";
      std::abort();
    }
    // The body either returns a filled optional or throws, and get() rethrows, so the dereference
    // never meets an empty one.
    return std::move(*f.get());
  }
  // Sends one request with empty parameters as "local". It does not connect by itself but relies
  // on an earlier push() having done so.
  PushResult run_request(const std::string& method) {
    auto body = [&]() -> asio::awaitable<std::optional<PushResult>> {
      co_return co_await gateway::gateway_request(*manager_, "local", method, Json::object(), std::nullopt);
    };
    auto f = asio::co_spawn(rt_.executor(), body(), asio::use_future);
    if (f.wait_for(wait_limit) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }
  // Gives success and failure alike as JSON text, so a test can compare either with one exact
  // string.
  std::string message(const PushResult& r) {
    return r ? r.value().dump() : gateway::gw_error_to_value(r.error()).dump();
  }
  static std::string transport_text(const std::string& text) {
    return Json({{"type", "transport"}, {"message", text}}).dump();
  }
  // The terminal road: this stand-in knows no uploads.
  void without_uploads(Json more = Json::object()) {
    // The "method not found" answer to upload_begin is what sends the push to the terminal
    // instead.
    Json scenario = {
        {"methods",
         {{"gateway.upload_begin", {{"error", {{"code", -32601}, {"message", "method not found: gateway.upload_begin"}}}}}}}};
    // update() replaces whole top-level keys. A caller that passes its own "methods" would
    // therefore drop the upload_begin error and with it the terminal road.
    scenario.update(more);
    testkit::write_scenario(data_.path().string(), scenario);
  }
  // A tool of the remote shell replaced by a script, first on PATH for the shell.
  void fake_tool(const std::string& name, const std::string& script) {
    fs::create_directories(tools_.path());
    ASSERT_TRUE(testkit::write_file(tools_.path() / name, "#!/bin/sh\n" + script + "\n"));
    // The shell can run the script only with the execute bit set. The caller must also put tools_
    // on PATH, since this helper does not.
    fs::permissions(tools_.path() / name, fs::perms::owner_all);
  }

  static inline testkit::TempDir* pushed_dir_ = nullptr;
  testkit::TempDir data_{"palv-push-gw"};
  testkit::TempDir tools_{"palv-push-tools"};
  // Where the remote shell's mktemp puts what a push leaves behind.
  testkit::TempDir remote_{"palv-push-remote"};
  // Declared after remote_, whose path it needs, and so undone before that folder is deleted.
  // Programs started later inherit the variable.
  testkit::ScopedEnv remote_tmp_{"TMPDIR", remote_.path().string()};
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<ProgressChannel> channel_ = std::make_shared<ProgressChannel>();
  std::shared_ptr<gateway::GwEvents> events_;
  std::unique_ptr<gateway::GatewayManager> manager_;
};

TEST_F(PushE2E, ThroughTheUploadMethods) {
  const fs::path gw = pushed_gw();
  auto upload = prepare_gw_upload(gw);
  ASSERT_TRUE(upload) << upload.error();
  const std::uint64_t total = upload.value().gz.size();
  // More than two full chunks means at least three requests, so a first, a middle and a last chunk
  // are all covered.
  ASSERT_GT(total, 2 * upload_chunk_bytes) << "the pushed gw is too small to take three chunks";

  // The machine's gateway runs another version than this app expects, so that its other
  // methods are blocked; the upload methods still pass.
  ASSERT_TRUE(testkit::write_file(data_.path() / "standin-version", "0.2.0"));
  LogCapture capture;
  auto pushed = push(gw, "9.9.9");
  ASSERT_TRUE(pushed) << message(pushed);
  EXPECT_EQ(pushed.value(), Json({{"state", "started"}, {"version", "9.9.9"}}));
  std::vector<std::uint64_t> sent{0};
  // The expected counts are 0, each full chunk boundary below total, then total itself. The strict
  // comparison keeps total from appearing twice when it is an exact multiple of the chunk size.
  for (std::uint64_t at = upload_chunk_bytes; at < total; at += upload_chunk_bytes) sent.push_back(at);
  sent.push_back(total);
  EXPECT_EQ(channel_->steps(sent.size()), steps_of(sent, total, "9.9.9"));
  EXPECT_EQ(channel_->items().front(),
            R"({"host_id":"local","method":"gateway.push_progress","params":{"sent":0,"total":)" +
                std::to_string(total) + R"(,"version":"9.9.9"}})");
  // The stored file equals the original gw, so the chunks were joined in order and unpacked
  // without loss.
  EXPECT_EQ(testkit::read_file(data_.path() / "uploads" / "gw-9.9.9"), testkit::read_file(gw));

  auto begins = testkit::received_requests(data_.path().string(), "gateway.upload_begin");
  ASSERT_EQ(begins.size(), 1u);
  // The two fields measure different things: sha256 belongs to the unpacked gw, size counts the
  // compressed bytes.
  EXPECT_EQ(begins[0]["params"].dump(), Json({{"sha256", upload.value().sha256},
                                              {"signature", nullptr},
                                              {"size", total},
                                              {"version", "9.9.9"}})
                                            .dump());
  auto chunks = testkit::received_requests(data_.path().string(), "gateway.upload_chunk");
  // The last entry of sent is the end of the last chunk and not an offset, so there is one chunk
  // fewer than there are steps. Chunk i starts where step i stood.
  ASSERT_EQ(chunks.size(), sent.size() - 1);
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i]["params"]["offset"], sent[i]);
  auto installs = testkit::received_requests(data_.path().string(), "gateway.install_upload");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["params"]["allow_downgrade"], false);
  EXPECT_EQ(installs[0]["params"]["when_idle"], true);
  auto warned = capture.find("sending an unsigned gw: this app carries no sidecar signature");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("host_id"), "local");
  auto installing = capture.find("sent gw; installing");
  ASSERT_TRUE(installing);
  EXPECT_EQ(installing->field("bytes"), std::to_string(total));

  // An older version than the running one is refused unless a downgrade is allowed; the
  // gateway's error reaches the caller unchanged.
  auto older = push(gw, "0.0.1");
  ASSERT_FALSE(older);
  EXPECT_NE(message(older).find("refusing to go back"), std::string::npos) << message(older);
  auto allowed = push(gw, "0.0.1", true);
  ASSERT_TRUE(allowed) << message(allowed);
  std::size_t warnings = 0;
  for (const auto& r : capture.records()) warnings += r.message == "sending an unsigned gw: this app carries no sidecar signature";
  // Three pushes ran: 9.9.9, the refused 0.0.1 and the allowed 0.0.1. The refused one warned as
  // well, so the warning comes before the gateway's refusal.
  EXPECT_EQ(warnings, 3u);

  // An ordinary method stays blocked after the pushes, which shows that only the upload methods
  // pass the version check.
  auto blocked = run_request("system.status");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(message(blocked), R"({"expected":")" + testkit::standin_gw_version() + R"(","gateway":"0.2.0","type":"incompatible"})");
}

TEST_F(PushE2E, ThroughATerminal) {
  without_uploads();
  const fs::path gw = pushed_gw();
  auto upload = prepare_gw_upload(gw);
  ASSERT_TRUE(upload) << upload.error();
  const std::uint64_t total = upload.value().gz.size();
  // Padded base64 turns each started group of three bytes into four characters: 10 bytes give (10
  // + 2) / 3 * 4 = 16.
  const std::uint64_t b64 = (total + 2) / 3 * 4;
  std::vector<std::uint64_t> sent{0};
  for (std::uint64_t at = terminal_piece_bytes;; at += terminal_piece_bytes) {
    // Pieces are cut from the base64 text, but progress is reported in compressed bytes, rounded
    // down. With total 10, b64 16 and a piece of 6 the steps are 0, 3, 7 and 10. Capping at b64
    // makes the last step exactly total.
    sent.push_back(std::min(at, b64) * total / b64);
    if (at >= b64) break;
  }

  LogCapture capture;
  auto pushed = push(gw, testkit::standin_gw_version());
  ASSERT_TRUE(pushed) << message(pushed);
  EXPECT_EQ(pushed.value(), Json({{"state", "started"}}));
  EXPECT_EQ(channel_->steps(sent.size()), steps_of(sent, total, testkit::standin_gw_version()));
  EXPECT_EQ(testkit::received_requests(data_.path().string(), "pty.open").size(), 1u);
  EXPECT_TRUE(testkit::received_requests(data_.path().string(), "gateway.upload_chunk").empty());
  // The copy that arrived is the one that runs its own update, from its temporary folder.
  auto running = capture.find("gw sent through a terminal; self-update running");
  ASSERT_TRUE(running);
  const fs::path dir = running->field("dir").value_or("");
  EXPECT_EQ(testkit::read_file(dir / "gw"), testkit::read_file(gw));
  EXPECT_EQ(dir.parent_path(), remote_.path());
  // The base64 text is only a step on the way and must be gone once the gw has been decoded from
  // it.
  EXPECT_FALSE(fs::exists(dir / "gw.b64"));
  // The update runs detached; its log line may land after the reply.
  const std::string updated = "gw updated from " + (dir / "gw").string();
  std::string log;
  // Polls for up to 200 times 50ms, ten seconds in all, and stops as soon as the line is there.
  for (int i = 0; i < 200 && log.find(updated) == std::string::npos; ++i) {
    log = testkit::read_file(dir / "update.log");
    if (log.find(updated) == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(log.find(updated), std::string::npos) << log;
}

TEST_F(PushE2E, TheTerminalRoadRefusesAnotherPlatformADamagedCopyAndAStoppedUpdate) {
  // This scenario holds for all four pushes, but the first three fail before any update starts, so
  // only the last one meets it.
  without_uploads({{"self_update", {{"stdout", "one\ntwo\nthree\nfour\nfive\nsix\nError: the service refuses\n"}}}});
  const std::string path = tools_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  testkit::ScopedEnv shell_path("PATH", path);
  const fs::path gw = pushed_gw();

  // Answers Darwin to -s and arm64 to anything else, which the push reads as macos-aarch64. Each
  // fake is removed after its case, so that the next push gets past that check and reaches a later
  // one.
  fake_tool("uname", R"(if [ "$1" = -s ]; then echo Darwin; else echo arm64; fi)");
  auto elsewhere = push(gw, testkit::standin_gw_version());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(message(elsewhere), transport_text("that machine is macos-aarch64; this app's gw is built for " +
                                               std::string(PALV_PLATFORM_TARGET) + ", so it can't run there"));
  fs::remove(tools_.path() / "uname");

  // Prints a fixed checksum that is not the gw's, so an intact copy looks damaged.
  fake_tool("shasum", "echo 0000000000000000000000000000000000000000000000000000000000000000  gw");
  auto damaged = push(gw, testkit::standin_gw_version());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(message(damaged),
            transport_text("the gw that arrived on that machine is damaged (checksum mismatch) \u2014 try again"));
  fs::remove(tools_.path() / "shasum");

  // No fake is needed here: the copy reports its own version, which is not 7.7.7.
  auto other = push(gw, "7.7.7");
  ASSERT_FALSE(other);
  EXPECT_EQ(message(other), transport_text("the gw that arrived does not run there (gw " +
                                           testkit::standin_gw_version() + ")"));

  // The update's log names an error: its last six lines come back.
  auto stopped = push(gw, testkit::standin_gw_version());
  ASSERT_FALSE(stopped);
  // The log has seven lines, so "one" is cut and the other six follow the heading.
  EXPECT_EQ(message(stopped),
            transport_text("gw self-update on that machine stopped:\ntwo\nthree\nfour\nfive\nsix\nError: the service refuses"));
}

}  // namespace
}  // namespace palv::hosts
