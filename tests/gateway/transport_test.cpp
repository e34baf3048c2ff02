/*
 * Tests how LineReader cuts a byte stream into lines and how dial_gateway starts a local gateway
 * or refuses a target. The reader tests feed scripted chunks, while the dial tests put shell
 * scripts first in PATH so that a real child process answers. Coroutines go through run, which
 * works the io_context until nothing is left to do, so the tests read as sequential code. The dial
 * fixture changes the process's environment and restores it after each test.
 */
#include "gateway/transport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "core/wsl.hpp"

namespace palv::gateway {
namespace {

namespace fs = std::filesystem;

// Delivers scripted chunks, then end of stream or an error.
class ScriptedReader : public ByteReader {
 public:
  explicit ScriptedReader(std::deque<std::string> chunks, std::error_code end = asio::error::eof)
      : chunks_(std::move(chunks)), end_(end) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer b, std::error_code& ec) override {
    if (chunks_.empty()) {
      // The end repeats: each read after the last chunk gives the same code and no bytes.
      ec = end_;
      co_return 0;
    }
    std::string& c = chunks_.front();
    // One read never joins two chunks, so chunk borders are read borders. A chunk larger than the
    // buffer is spread over several reads.
    const std::size_t n = std::min(c.size(), b.size());
    std::memcpy(b.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    ec.clear();
    co_return n;
  }

 private:
  std::deque<std::string> chunks_;
  std::error_code end_;
};

// co_spawn needs a default-made result to hand over when a coroutine throws. An optional has one
// even where T has no default constructor.
template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, wrap(std::move(a)), asio::use_future);
  // A context that ran out of work stays stopped. Without the restart, a second run on it would
  // return at once and the future would never become ready.
  io.restart();
  io.run();
  return std::move(*f.get());
}

std::vector<std::string> read_all(asio::io_context& io, LineReader& r, std::string* end_text = nullptr) {
  // The coroutine reaches its captures through this temporary closure, which lives until run
  // returns; by then the coroutine has finished.
  return run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    for (;;) {
      auto l = co_await r.read_line();
      if (l.kind != LineReader::Line::Kind::line) {
        // A clean end is reported as "<end>" and a failure as its own text, so callers can tell
        // them apart.
        if (end_text) *end_text = l.kind == LineReader::Line::Kind::end ? "<end>" : l.text;
        co_return lines;
      }
      lines.push_back(l.text);
    }
  }());
}

TEST(LineReader, SplitsLinesAcrossReadsAndRecordsActivity) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf and lf", {"a\r\nb\n"}, {"a", "b"}},
      {"split across reads", {"{\"id\"", ":1}\n{\"id\":2", "}\n"}, {"{\"id\":1}", "{\"id\":2}"}},
      {"last line without newline", {"x\ny"}, {"x", "y"}},
      {"only one cr removed", {"a\r\r\n"}, {"a\r"}},
      {"blank lines kept for the caller", {"\n \n"}, {"", " "}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto activity = std::make_shared<ActivityRecord>();
    LineReader r(std::make_unique<ScriptedReader>(c.chunks), activity, real_clock());
    std::string end;
    EXPECT_EQ(read_all(io, r, &end), c.lines);
    EXPECT_EQ(end, "<end>");
    EXPECT_GT(activity->last_rx_ms.load(), 0u);
  }
}

TEST(LineReader, ActivityFollowsTheLastByteOfEachRead) {
  asio::io_context io;
  auto activity = std::make_shared<ActivityRecord>();
  // A recorded time must not be 0, because the test above takes a value over 0 as proof that bytes
  // were noted.
  EXPECT_GE(activity_clock_ms(real_clock()), 1u);
  LineReader r(std::make_unique<ScriptedReader>(std::deque<std::string>{"abc", "d\n"}), activity, real_clock());
  run(io, [&]() -> asio::awaitable<int> {
    auto l = co_await r.read_line();  // reads "abc" (mid_frame) then "d\n" (not)
    EXPECT_EQ(l.text, "abcd");
    co_return 0;
  }());
  EXPECT_FALSE(activity->mid_frame.load());
  const auto before = activity->last_rx_ms.load();
  run(io, [&]() -> asio::awaitable<int> {
    auto l = co_await r.read_line();
    EXPECT_EQ(l.kind, LineReader::Line::Kind::end);
    co_return 0;
  }());
  EXPECT_EQ(activity->last_rx_ms.load(), before);  // end of stream records nothing

  auto partial = std::make_shared<ActivityRecord>();
  LineReader p(std::make_unique<ScriptedReader>(std::deque<std::string>{"abc"}, asio::error::connection_reset),
               partial, real_clock());
  std::string end;
  // A failed read ends the stream with its error; the unfinished line is not a line.
  EXPECT_TRUE(read_all(io, p, &end).empty());
  EXPECT_EQ(end, std::make_error_code(std::errc::connection_reset).message());
  // The last byte received was "c", not a newline, so the record still says mid-frame after the
  // error.
  EXPECT_TRUE(partial->mid_frame.load());
}

TEST(LineReader, OverlongLineEndsWithReadError) {
  asio::io_context io;
  // The cap counts the line without its newline: 1000 bytes pass and 1001 are refused.
  const std::size_t cap = 1000;
  struct Case {
    std::size_t length;
    bool accepted;
  };
  for (auto c : {Case{cap, true}, Case{cap + 1, false}}) {
    SCOPED_TRACE(c.length);
    std::deque<std::string> chunks;
    std::string line(c.length, 'x');
    // 1000 bytes go out as 300, 300, 300 and 100, and the newline comes in a later chunk, so the
    // length has to be tracked across reads.
    for (std::size_t i = 0; i < line.size(); i += 300) chunks.push_back(line.substr(i, 300));
    chunks.push_back("\nnext\n");
    LineReader r(std::make_unique<ScriptedReader>(chunks), std::make_shared<ActivityRecord>(), real_clock(), cap);
    std::string end;
    auto lines = read_all(io, r, &end);
    if (c.accepted) {
      EXPECT_EQ(lines, (std::vector<std::string>{line, "next"}));
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(end, "gateway line longer than 1000 bytes");
    }
  }
}

// A wsl.exe of our own for the dial: drops "-d NAME", then runs "-e PROG ARGS..." directly.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("palv-dial-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const fs::path wsl = dir_ / "wsl.exe";
    // The script notes its arguments before dropping any, so the argv file shows that it ran. Each
    // exec keeps the process, so the pid the gateway script writes is still the one cat runs
    // under. The stream is a temporary, closed before the script is started, as Linux won't
    // execute a file open for writing.
    std::ofstream(wsl) << "#!/bin/sh\n"
                          "echo \"$@\" > \"$(dirname \"$0\")/argv\"\n"
                          "[ \"$1\" = -d ] && shift 2\n"
                          "[ \"$1\" = -e ] && shift\n"
                          "exec \"$@\"\n";
    fs::permissions(wsl, fs::perms::owner_all);
    // The space in the name shows up any splitting of the path on its way to the child.
    const fs::path gw = dir_ / "my gw";
    // Echoes its arguments one per line, then its input, and records its pid.
    std::ofstream(gw) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nfor a in \"$@\"; do echo \"$a\"; done\necho \"WSL_UTF8=$WSL_UTF8\"\nexec cat\n";
    fs::permissions(gw, fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  // Runs after a failed ASSERT too, so a changed PATH doesn't reach the next test.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("PALVENOR_WSL_DISTRO");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(DialTest, RefusalsStartNothing) {
  asio::io_context io;
  struct Case {
    const char* name;
    GatewayTarget target;
    std::string text;
  };
  const Case cases[] = {
      {"ssh", SshTarget{"/x"},
       "connect failed: installing over ssh is not available on Windows \u2014 connect a machine with a pairing code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(io, dial_gateway(c.target, std::nullopt, nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  // The sign-in refusal of a peer dial comes back byte for byte, also through a fallback.
  P2pDialer p2p = [](const P2pTarget&) -> asio::awaitable<Result<GatewayTransport>> {
    co_return err("Sign in to reach machines over the Palvenor relay");
  };
  // An empty peer is enough, since the dialer above refuses without looking at it.
  GatewayTarget fb = SshWithFallbackTarget{"h", "/d", std::make_shared<GatewayTarget>(P2pTarget{})};
  auto r = run(io, dial_gateway(fb, std::nullopt, p2p));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Sign in to reach machines over the Palvenor relay");
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
}

TEST_F(DialTest, LocalDialRunsGwPipeThroughWsl) {
  asio::io_context io;
  // Before provisioning: the fixed text.
  {
    auto r = run(io, dial_gateway(LocalTarget{}, std::nullopt, nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "connect failed: the gateway inside WSL is not set up yet");
    EXPECT_FALSE(fs::exists(dir_ / "argv"));
  }
  ::setenv("PALVENOR_WSL_DISTRO", "Deb ian", 1);
  auto t = run(io, dial_gateway(LocalTarget{}, WslGateway{(dir_ / "my gw").string(), "/data dir/x"}, nullptr));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(std::holds_alternative<LocalTarget>(t->target));
  EXPECT_FALSE(t->connection);
  // Only the read half moves out. The writer stays in t and keeps the child's input open, without
  // which cat would end by itself.
  LineReader lines(std::move(t->reader), std::make_shared<ActivityRecord>(), real_clock());
  auto read = [&] {
    return run(io, [&]() -> asio::awaitable<std::string> { co_return (co_await lines.read_line()).text; }());
  };
  // The script prints its arguments, then the environment line, then its input, so the reads must
  // keep this order. An argument split at its space would come back as two lines.
  EXPECT_EQ(read(), "pipe");
  EXPECT_EQ(read(), "--data-dir");
  EXPECT_EQ(read(), "/data dir/x");
  EXPECT_EQ(read(), "WSL_UTF8=1");
  auto st = run(io, write_frame(*t->writer, "{\"id\":1}"));
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(read(), "{\"id\":1}");
  {
    std::ifstream argv(dir_ / "argv");
    std::string all;
    // echo joins the arguments with spaces, so this line proves their order but not their borders;
    // the reads above prove those for the gateway's own arguments.
    std::getline(argv, all);
    EXPECT_EQ(all, "-d Deb ian -e " + (dir_ / "my gw").string() + " pipe --data-dir /data dir/x");
  }
  // Dropping the read half ends the child.
  pid_t pid = 0;
  // The script writes its pid before its first output line, which was read above, so the file is
  // already there.
  std::ifstream(dir_ / "pid") >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  { LineReader gone = std::move(lines); }
  // The writer in t is still open, so the child's end can't come from its input closing.
  bool ended = false;
  // Waits at most about 5 seconds, 500 times 10 ms. A child that has exited but was not reaped
  // still answers signal 0, so this also needs the reaping.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = ::kill(pid, 0) != 0;
    if (!ended) ::usleep(10'000);
  }
  EXPECT_TRUE(ended);
}

TEST_F(DialTest, MissingWslIsAConnectFailure) {
  asio::io_context io;
  ::setenv("PATH", "/nonexistent", 1);
  auto r = run(io, dial_gateway(LocalTarget{}, WslGateway{"/bin/gw", "/d"}, nullptr));
  ASSERT_FALSE(r.ok());
  // rfind from position 0 can match only at the start, so this checks the prefix; the system's own
  // text for the missing program must follow it.
  EXPECT_EQ(r.error().rfind("connect failed: ", 0), 0u);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace palv::gateway
