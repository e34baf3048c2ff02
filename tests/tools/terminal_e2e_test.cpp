// Whole-program tests of terminals: the client's terminal commands dial the stand-in gw
// daemon through the stand-in wsl.exe over real pipes, each terminal on a connection of its
// own, and drive a real shell on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "gateway/manager_teardown.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"
#include "gateway/child_process.hpp"
#include "gateway/events.hpp"
#include "gateway/gw_control.hpp"
#include "gateway/manager.hpp"
#include "gateway/standins.hpp"
#include "support/temp_dir.hpp"
#include "tools/terminals.hpp"

namespace palv::tools {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
constexpr auto wait_limit = 20s;

// What the page's onOutput channel received, in order.
class OutputRecorder final : public TerminalOutput {
 public:
  struct Entry {
    bool bytes = false;
    std::string text;
  };
  bool send_bytes(std::string bytes, OutputTaken taken) override {
    return add({true, std::move(bytes)}, std::move(taken));
  }
  bool send_message(std::string json_text, OutputTaken taken) override {
    return add({false, std::move(json_text)}, std::move(taken));
  }

  // A slow page: what arrives from now on is not taken in until release().
  void hold() {
    std::lock_guard lock(m_);
    holding_ = true;
  }
  void release() {
    std::vector<OutputTaken> held;
    {
      std::lock_guard lock(m_);
      holding_ = false;
      held.swap(held_);
      held_bytes_ = 0;
    }
    for (auto& taken : held) taken();
  }
  // The most bytes that were with the page, not taken in, at one time.
  std::size_t most_held_bytes() {
    std::lock_guard lock(m_);
    return most_held_bytes_;
  }

  // Waits until `pred` holds for what arrived so far.
  bool wait(const std::function<bool(const std::vector<Entry>&)>& pred) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, wait_limit, [&] { return pred(entries_); });
  }
  bool wait_output(const std::string& text) {
    return wait([&](const std::vector<Entry>&) { return output_locked().find(text) != std::string::npos; });
  }
  bool wait_message(const std::string& json_text) {
    return wait([&](const std::vector<Entry>& es) {
      return std::any_of(es.begin(), es.end(), [&](const Entry& e) { return !e.bytes && e.text == json_text; });
    });
  }
  std::string output() {
    std::lock_guard lock(m_);
    return output_locked();
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(m_);
    return entries_;
  }
  void refuse() {
    std::lock_guard lock(m_);
    refusing_ = true;
  }
  // Waits until a send of `text` was refused.
  bool wait_refused(const std::string& text) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, wait_limit, [&] { return std::find(refused_.begin(), refused_.end(), text) != refused_.end(); });
  }

 private:
  bool add(Entry e, OutputTaken taken) {
    bool took = true;
    OutputTaken now = std::move(taken);  // called below unless held
    {
      std::lock_guard lock(m_);
      if (refusing_) {
        refused_.push_back(std::move(e.text));
        took = false;
      } else if (holding_ && now) {
        held_bytes_ += e.text.size();
        most_held_bytes_ = std::max(most_held_bytes_, held_bytes_);
        held_.push_back(std::move(now));
        now = nullptr;
        entries_.push_back(std::move(e));
      } else {
        entries_.push_back(std::move(e));
      }
      cv_.notify_all();
    }
    if (now) now();  // taken in, or refused
    return took;
  }
  std::string output_locked() const {
    std::string out;
    for (const auto& e : entries_) {
      if (e.bytes) out += e.text;
    }
    return out;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool refusing_ = false;
  std::vector<std::string> refused_;
  bool holding_ = false;
  std::vector<OutputTaken> held_;
  std::size_t held_bytes_ = 0;
  std::size_t most_held_bytes_ = 0;
};

TerminalOpenArgs args_of(std::optional<std::string> chat = {}, std::optional<std::string> page = {},
                         std::string host = "local") {
  TerminalOpenArgs a;
  a.host_id = std::move(host);
  a.cols = 80;
  a.rows = 24;
  a.chat = std::move(chat);
  a.page = std::move(page);
  return a;
}

class TerminalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::put_standins_first_on_path();
    palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
    auto daemon = testkit::ChildProcess::start(
        {.argv = {testkit::standin_gw_path(), "serve", "--data-dir", data_.path().string(), "--workspace-root",
                  work_.path().string()},
         .env = {},
         .stderr_path = {}});
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(daemon).value();
    ASSERT_TRUE(control_.wait_ready(wait_limit).ok());
    events_ = gateway::GwEvents::create(rt_.executor());
    gateways_ = std::make_unique<gateway::GatewayManager>(
        rt_, gateway::GatewayManagerOptions{
                 .clock = clock_, .p2p = {}, .wsl = WslGateway{testkit::standin_gw_path(), data_.path()}});
    run(connect_local());
  }
  void TearDown() override {
    for (auto id : opened_) run(terminal_close(terminals_, id));
    palv::testing::end_gateway_manager(rt_, gateways_);
  }

  asio::awaitable<bool> connect_local() {
    co_await gateway::gateway_connect(*gateways_, "local", gateway::LocalTarget{}, events_->sink());
    co_return true;
  }

  // Each call on a strand of its own, as the application runs its commands.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    auto f = asio::co_spawn(asio::make_strand(rt_.executor()), wrapped(std::move(a)), asio::use_future);
    if (f.wait_for(wait_limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }
  void run(asio::awaitable<void> a) {
    auto f = asio::co_spawn(asio::make_strand(rt_.executor()), std::move(a), asio::use_future);
    ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
    f.get();
  }

  Result<Json> open(std::shared_ptr<OutputRecorder> out, TerminalOpenArgs args = args_of()) {
    auto opened = run(terminal_open(*gateways_, terminals_, std::move(args), std::move(out)));
    if (opened) opened_.push_back(opened.value()["id"].get<std::uint64_t>());
    return opened;
  }
  Status write(std::uint64_t id, std::string data) {
    return run(send_terminal_input(terminals_, id, TerminalInput{std::move(data)}));
  }
  void rule(const std::string& method, const Json& r) {
    ASSERT_TRUE(control_.send({{"op", "rule"}, {"method", method}, {"rule", r}}).ok());
  }

  Clock* clock_ = &real_clock();
  testkit::TempDir data_{"palv-term"};
  testkit::TempDir work_{"palv-term-work"};
  testkit::GwControl control_{data_.path().string()};
  std::unique_ptr<testkit::ChildProcess> daemon_;
  // Declared before the runtime so it outlives it: a terminal's pump still ending on a worker
  // (a released or just-closed terminal) takes its handle out of the manager.
  TerminalManager terminals_;
  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<gateway::GwEvents> events_;
  std::unique_ptr<gateway::GatewayManager> gateways_;
  std::vector<std::uint64_t> opened_;
};

TEST_F(TerminalE2E, TypeResizeAndExitCode) {
  auto out = std::make_shared<OutputRecorder>();
  auto opened = open(out);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened.value()["shell"], "/bin/sh");
  const auto id = opened.value()["id"].get<std::uint64_t>();
  ASSERT_TRUE(out->wait_message(ready_message()));

  ASSERT_TRUE(write(id, "stty size; echo got-$((6*7))\n"));
  ASSERT_TRUE(out->wait_output("got-42")) << out->output();
  EXPECT_NE(out->output().find("24 80"), std::string::npos) << out->output();

  ASSERT_TRUE(run(send_terminal_input(terminals_, id, TerminalInput{ResizeInput{100, 30}})));
  ASSERT_TRUE(write(id, "stty size; printf 'caf\\303\\251\\n'\n"));
  ASSERT_TRUE(out->wait_output("30 100")) << out->output();
  ASSERT_TRUE(out->wait_output("caf\xc3\xa9"));

  ASSERT_TRUE(write(id, "exit 3\n"));
  ASSERT_TRUE(out->wait_message(exit_message(3))) << out->output();
  // The exit is the last message, and the terminal is gone once it arrives.
  EXPECT_EQ(out->entries().back().text, R"({"code":3,"type":"exit"})");
  auto after = write(id, "echo late\n");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "terminal closed");
}

// A terminal printing a flood into a page that does not keep up: the output waits in the
// terminal's stream, not in this process, and reaches the page whole once it catches up.
TEST_F(TerminalE2E, AFloodIntoASlowPageWaitsInTheStreamAndArrivesWhole) {
  constexpr std::size_t flood = 16u << 20;
  auto out = std::make_shared<OutputRecorder>();
  out->hold();
  auto opened = open(out);
  ASSERT_TRUE(opened) << opened.error();
  const auto id = opened.value()["id"].get<std::uint64_t>();
  ASSERT_TRUE(write(id, "head -c " + std::to_string(flood) + " /dev/zero | tr '\\0' '\\121'; echo flood-$((1+1))\n"));
  ASSERT_TRUE(out->wait([](const std::vector<OutputRecorder::Entry>& es) {
    std::size_t bytes = 0;
    for (const auto& e : es) bytes += e.text.size();
    return bytes >= terminal_output_window_bytes / 2;
  })) << "the flood did not start";
  // Time for a pump that does not wait for the page to run ahead of it.
  std::this_thread::sleep_for(500ms);
  const std::size_t bound = terminal_output_window_bytes + max_frame_payload;
  EXPECT_LE(out->most_held_bytes(), bound) << "output the page had not taken in piled up";
  out->release();
  // The end of the output only: joining all of it at every message would be quadratic.
  ASSERT_TRUE(out->wait([](const std::vector<OutputRecorder::Entry>& es) {
    std::string tail;
    for (auto it = es.rbegin(); it != es.rend() && tail.size() < 64; ++it)
      if (it->bytes) tail.insert(0, it->text);
    return tail.find("flood-2") != std::string::npos;
  })) << out->output().size();
  const std::string all = out->output();
  EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), 'Q')), flood) << "every byte, once";
}

TEST_F(TerminalE2E, ReattachReplaysTheScreenAndEndGoesOverAFreshConnection) {
  auto first = std::make_shared<OutputRecorder>();
  auto opened = open(first, args_of("chat-1"));
  ASSERT_TRUE(opened) << opened.error();
  const auto id = opened.value()["id"].get<std::uint64_t>();
  ASSERT_TRUE(first->wait_message(ready_message()));
  ASSERT_TRUE(write(id, "echo before-$((1+1))\n"));
  ASSERT_TRUE(first->wait_output("before-2"));

  run(terminal_close(terminals_, id));
  EXPECT_EQ(write(id, "x").error(), "terminal closed");
  run(terminal_close(terminals_, id));  // again: still fine
  const std::size_t seen = first->entries().size();

  auto second = std::make_shared<OutputRecorder>();
  auto again = open(second, args_of("chat-1"));
  ASSERT_TRUE(again) << again.error();
  const auto id2 = again.value()["id"].get<std::uint64_t>();
  EXPECT_EQ(id2, id + 1);
  ASSERT_TRUE(second->wait_message(ready_message()));
  auto entries = second->entries();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.front().text, R"({"type":"restore","cols":80,"rows":24})");
  EXPECT_NE(second->output().find("before-2"), std::string::npos) << "the screen is replayed";
  EXPECT_EQ(entries.back().text, ready_message()) << "ready comes after the replay";

  ASSERT_TRUE(write(id2, "echo after-$((2+1))\n"));
  ASSERT_TRUE(second->wait_output("after-3"));
  EXPECT_EQ(first->entries().size(), seen) << "a closed terminal hears nothing more";

  auto ended = run(terminal_end(*gateways_, terminals_, id2));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(second->wait([](const auto& es) { return !es.empty() && es.back().text.find("\"exit\"") != std::string::npos; }));
  auto ends = testkit::received_requests(data_.path().string(), "pty.end");
  ASSERT_EQ(ends.size(), 1u);
  const auto attaches = testkit::received_requests(data_.path().string(), "pty.attach");
  ASSERT_EQ(attaches.size(), 2u);
  EXPECT_EQ(ends[0]["id"], 2);
  ASSERT_EQ(ends[0]["params"].size(), 2u);
  EXPECT_TRUE(ends[0]["params"]["attachment_id"].is_number_unsigned());
  EXPECT_TRUE(ends[0]["params"]["session_id"].is_string());
  EXPECT_EQ(attaches[1]["params"], Json({{"chat", "chat-1"}, {"cols", 80}, {"cwd", nullptr}, {"rows", 24}}));
  EXPECT_EQ(run(terminal_end(*gateways_, terminals_, id2)).error(), "terminal disconnected");
}

TEST_F(TerminalE2E, PageRegistrationReleasesOtherPagesTerminals) {
  auto mine = std::make_shared<OutputRecorder>();
  auto theirs = std::make_shared<OutputRecorder>();
  auto loose = std::make_shared<OutputRecorder>();
  auto a = open(mine, args_of({}, "page-2"));
  auto b = open(theirs, args_of({}, "page-1"));
  auto c = open(loose);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(theirs->wait_message(ready_message()));
  const std::size_t heard = theirs->entries().size();

  run(release_other_pages(terminals_, "page-2"));
  EXPECT_TRUE(write(a.value()["id"].get<std::uint64_t>(), "echo mine\n"));
  EXPECT_TRUE(write(c.value()["id"].get<std::uint64_t>(), "echo loose\n"));
  EXPECT_EQ(write(b.value()["id"].get<std::uint64_t>(), "echo theirs\n").error(), "terminal closed");
  ASSERT_TRUE(mine->wait_output("mine"));
  ASSERT_TRUE(loose->wait_output("loose"));
  EXPECT_EQ(theirs->entries().size(), heard) << "a released terminal ends without a message";
}

TEST_F(TerminalE2E, AWindowThatWentAwayEndsTheTerminal) {
  auto out = std::make_shared<OutputRecorder>();
  auto opened = open(out);
  ASSERT_TRUE(opened);
  const auto id = opened.value()["id"].get<std::uint64_t>();
  ASSERT_TRUE(out->wait_message(ready_message()));
  out->refuse();
  // Input makes output whose send fails. Output the shell still had after ready (its prompt,
  // on a slow machine) may fail first and end the terminal before the input is taken.
  const Status wrote = write(id, "echo into-the-void\n");
  if (!wrote) {
    EXPECT_EQ(wrote.error(), "terminal closed");
  }
  // The pump removes the terminal once a send fails, then tries to say so on the same channel.
  ASSERT_TRUE(out->wait_refused(closed_message("the window went away")));
  EXPECT_EQ(write(id, "").error(), "terminal closed");
}

TEST_F(TerminalE2E, RefusedOpensUseNoIdAndLeaveNothing) {
  auto out = std::make_shared<OutputRecorder>();
  auto before = open(out);
  ASSERT_TRUE(before);
  const auto first_id = before.value()["id"].get<std::uint64_t>();

  EXPECT_EQ(open(out, args_of({}, {}, "nowhere")).error(), "This machine is not connected.");
  struct Case {
    const char* name;
    Json rule;
    std::optional<std::string> chat;
    std::string error;
  };
  const Case cases[] = {
      {"no chat in the answer", {{"result", {{"session_id", "s"}, {"attachment_id", 1}}}}, "c",
       "Update the gateway on this machine to open a chat's terminal."},
      {"another chat", {{"result", {{"session_id", "s"}, {"attachment_id", 1}, {"chat", "d"}}}}, "c",
       "Update the gateway on this machine to open a chat's terminal."},
      {"not an object", {{"result", Json::array()}}, std::nullopt, "missing terminal session identity"},
      {"session id as a number", {{"result", {{"session_id", 5}, {"attachment_id", 1}}}}, std::nullopt,
       "missing terminal session identity"},
      {"negative attachment", {{"result", {{"session_id", "s"}, {"attachment_id", -1}}}}, std::nullopt,
       "missing terminal attachment identity"},
      {"fractional attachment", {{"result", {{"session_id", "s"}, {"attachment_id", 1.5}}}}, std::nullopt,
       "missing terminal attachment identity"},
      {"attachment as text", {{"result", {{"session_id", "s"}, {"attachment_id", "1"}}}}, std::nullopt,
       "missing terminal attachment identity"},
      {"unknown method", {{"error", {{"code", -32601}, {"message", "no"}}}}, std::nullopt,
       "Update the gateway on this machine to use persistent terminals, then reconnect."},
      {"other error", {{"error", {{"code", -32000}, {"message", "no shell here"}}}}, std::nullopt, "no shell here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = c.rule;
    r["times"] = 1;
    rule("pty.attach", r);
    auto refused = open(out, args_of(c.chat));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  // Attachment 0 is an identity like any other, and a chat not asked for is not checked.
  rule("pty.attach", {{"times", 1}, {"result", {{"session_id", "s"}, {"attachment_id", 0}, {"chat", 5}, {"shell", 7}}}});
  auto zero = open(out);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero.value(), Json({{"id", first_id + 1}, {"shell", ""}}));
  EXPECT_EQ(run(terminal_end(*gateways_, terminals_, 999999)).error(), "terminal disconnected");
  EXPECT_EQ(write(999999, "x").error(), "terminal closed");
}

// The shell's pid of a child it reports as "NAME=PID" on a line of its own.
std::optional<pid_t> reported_pid(const std::string& output, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1)) {
    std::size_t end = at + key.size();
    while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
    if (end > at + key.size() && end < output.size() && (output[end] == '\r' || output[end] == '\n')) {
      return static_cast<pid_t>(std::stol(output.substr(at + key.size(), end - at - key.size())));
    }
  }
  return std::nullopt;
}

// Whether the process is gone: no longer there, or dead and waiting to be reaped.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Waits until the process is gone; a child still there afterwards is killed so that a failing
// test leaves nothing behind.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(25ms);
  }
  ::kill(pid, SIGKILL);
  return false;
}

// A shell's background job sits in a process group of its own; ending the terminal ends it too,
// while a command that left the terminal's session (setsid) lives on.
TEST_F(TerminalE2E, EndingATerminalEndsWhatItsShellStarted) {
  // The detached one reports its own pid: setsid forks when its caller leads a process group.
  constexpr const char* start =
      "sleep 1000 & echo job=$!; setsid sh -c 'echo away=$$; exec sleep 1000 </dev/null >/dev/null 2>&1' &\n";
  auto out = std::make_shared<OutputRecorder>();
  auto opened = open(out);
  ASSERT_TRUE(opened) << opened.error();
  const auto id = opened.value()["id"].get<std::uint64_t>();
  ASSERT_TRUE(write(id, start));
  ASSERT_TRUE(out->wait([](const auto& entries) {
    std::string text;
    for (const auto& e : entries) text += e.bytes ? e.text : "";
    return reported_pid(text, "away").has_value();
  })) << out->output();
  const pid_t job = *reported_pid(out->output(), "job"), away = *reported_pid(out->output(), "away");
  auto ended = run(terminal_end(*gateways_, terminals_, id));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(wait_gone(job));
  EXPECT_FALSE(gone(away));
  ::kill(away, SIGKILL);

  // A terminal of pty.open ends with its connection.
  auto stream = run(open_pty_stream(gateway::LocalTarget{}, "pty.open", Json({{"cols", 80}, {"rows", 24}}),
                                    gateways_->wsl_gateway(), {}));
  ASSERT_TRUE(stream) << stream.error();
  PtyStream s = std::move(stream).value().stream;
  ASSERT_TRUE(run(write_terminal_frame(*s.writer, frame_data, "sleep 1000 & echo job=$!\n")));
  std::string seen;
  while (!reported_pid(seen, "job")) {
    auto frame = run(read_terminal_frame(*s.reader));
    ASSERT_TRUE(frame) << frame.error() << seen;
    if (frame.value().kind == frame_data) seen += frame.value().payload;
  }
  const pid_t second = *reported_pid(seen, "job");
  s = PtyStream{};
  EXPECT_TRUE(wait_gone(second));
}

// The 15 s limits on the manager's clock: a gateway that never answers pty.attach or pty.end.
class TerminalTimeouts : public TerminalE2E {
 protected:
  TerminalTimeouts() { clock_ = &manual_; }
  // Waits until the gw has received `count` requests of `method`.
  void received(const std::string& method, int count) {
    auto reached = control_.send({{"op", "wait_received"}, {"method", method}, {"count", count}, {"timeout_ms", 10'000}},
                                 11s);
    ASSERT_TRUE(reached) << reached.error();
    ASSERT_EQ(reached.value()["reached"], true);
  }
  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> a) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return asio::co_spawn(rt_.executor(), wrapped(std::move(a)), asio::use_future);
  }
  // Runs `call` against a gw that never answers `method`; returns its error once the clock has
  // passed 15 s (and not before).
  template <class T>
  std::string error_after_the_limit(const std::string& method, asio::awaitable<T> call) {
    rule(method, {{"drop", true}, {"times", 1}});
    auto running = start(std::move(call));
    received(method, 1);
    manual_.advance(14s);
    EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
    manual_.advance(1s);
    if (running.wait_for(wait_limit) != std::future_status::ready) return "still running";
    auto done = *running.get();
    return done ? "no error" : done.error();
  }
  ManualClock manual_;
};

TEST_F(TerminalTimeouts, OpenAndEndThatNeverAnswer) {
  auto out = std::make_shared<OutputRecorder>();
  EXPECT_EQ(error_after_the_limit("pty.attach", terminal_open(*gateways_, terminals_, args_of(), out)),
            "Timed out reaching the machine.");

  auto opened = open(out);
  ASSERT_TRUE(opened) << opened.error();
  const auto id = opened.value()["id"].get<std::uint64_t>();
  EXPECT_EQ(error_after_the_limit("pty.end", terminal_end(*gateways_, terminals_, id)),
            "Timed out ending the terminal session");
  // The terminal stays registered and working.
  ASSERT_TRUE(write(id, "echo still-$((2*2))\n"));
  EXPECT_TRUE(out->wait_output("still-4")) << out->output();
}

}  // namespace
}  // namespace palv::tools
