// The stand-in gw, driven the way the client drives it: wsl.exe -e gw pipe --data-dir DIR.

#include "gateway/child_process.hpp"
#include "gateway/gw_control.hpp"
#include "gateway/standins.hpp"
#include "gw/owner_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palv::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
// Upper bound on one blocking step, not a pause. It has to stay well above the longest delay a
// test asks for, such as the 1500 ms of test.wait.
constexpr auto line_wait = 10s;

// Fixed text without a newline, because HelloRoundTripAndRecord compares it byte for byte with the
// line the gw recorded; every write has to add the "\n" that ends the frame. Its id is 1, which
// the expected replies repeat.
const std::string hello_line =
    R"({"id":1,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})";

// Returns one frame without its newline. dump() without an indent stays on one line and escapes
// newlines inside strings, so the caller's "\n" is the only one. With no params, request(3,
// "no.such") gives {"id":3,"method":"no.such","params":{}}.
std::string request(int id, const std::string& method, const json& params = json::object()) {
  return json{{"id", id}, {"method", method}, {"params", params}}.dump();
}

// Each test gets a new fixture and so its own directory, while all processes started within one
// test share data_dir(); that is how a second pipe, a daemon and a GwControl meet the same
// gateway.
class GwPipe : public ::testing::Test {
 protected:
  // Built anew on each call, so a test may change data_dir_name_ as long as it does so before the
  // first process or control uses the path.
  std::string data_dir() const { return (dir_.path() / data_dir_name_).string(); }

  // Starts `wsl.exe -e gw pipe --data-dir DIR`, the client's own command line.
  std::unique_ptr<ChildProcess> start_pipe(
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    auto child = ChildProcess::start(ChildOptions{
        .argv = {standin_wsl_path(), "-e", standin_gw_path(), "pipe", "--data-dir", data_dir()},
        .env = std::move(env),
        .stderr_path = (dir_.path() / "stderr.log").string()});
    // A fatal ASSERT needs a function that returns void, so a failed start is recorded here and
    // reported as nullptr. Callers have to check the pointer with ASSERT_TRUE before they use it.
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    return child.ok() ? std::move(child.value()) : nullptr;
  }

  // Gives a null json when no line came. Indexing that null with a key yields null again, so a
  // caller's comparison with an id or a text fails in the ordinary way. A line that is not JSON
  // makes parse throw, which also fails the test; tests that expect such lines call read_line
  // themselves.
  static json read_frame(ChildProcess& child) {
    auto line = child.read_line(line_wait);
    if (!line) return json();
    return json::parse(*line);
  }

  // A member of the fixture, so it outlives the child handles, which are locals of the test body,
  // and is still there in TearDown.
  TempDir dir_;
  // The space makes every test also check that the path passes through wsl.exe as one argument.
  std::string data_dir_name_ = "data dir";
};

TEST_F(GwPipe, HelloRoundTripAndRecord) {
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  ASSERT_TRUE(gw->write(hello_line + "\n"));
  json reply = read_frame(*gw);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["result"]["protocol"], 1);
  EXPECT_EQ(reply["result"]["gateway_version"], standin_gw_version());
  EXPECT_TRUE(reply["result"]["gateway_platform"].is_string());
  // Looks at what has arrived after the reply's line, without waiting for more.
  EXPECT_EQ(gw->unread(), "");

  auto received = read_received(data_dir());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].line, hello_line);
  EXPECT_EQ(received[0].pid, gw->pid());  // wsl.exe became gw itself

  // End of input is the normal way to stop a pipe, and it has to give exit code 0.
  gw->close_stdin();
  EXPECT_EQ(gw->wait_exit(line_wait), 0);
}

TEST_F(GwPipe, SlowRequestDoesNotHoldBackThePing) {
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  // Both requests go out in one write, so the hello is already waiting while test.wait runs. Reply
  // 2 has to come first, which shows that replies are matched by id and not by order.
  ASSERT_TRUE(gw->write(request(1, "test.wait", {{"ms", 1500}}) + "\n" +
                        request(2, "hello", {{"client_version", "0.1.1"}, {"protocol", 1}}) +
                        "\n"));
  EXPECT_EQ(read_frame(*gw)["id"], 2);
  json late = read_frame(*gw);
  EXPECT_EQ(late["id"], 1);
  EXPECT_EQ(late["result"]["waited_ms"], 1500);
}

// One scenario with the lines to send and the lines wanted back. Wanted lines leave out the "\n"
// but keep a "\r" before it, as the first case shows.
struct FaultCase {
  const char* name;
  json scenario;
  std::vector<std::string> send;
  std::vector<std::string> expect;  // the first lines written back, exactly
};

TEST_F(GwPipe, ScenarioFaults) {
  // The replies are compared as text, so the keys stand in sorted order, the order in which
  // nlohmann::json writes an object. The platform is fixed here, while HelloRoundTripAndRecord
  // accepts any string.
  const std::string hello_result =
      R"("result":{"gateway_platform":"linux-x86_64","gateway_version":")" +
      standin_gw_version() + R"(","protocol":1})";
  const std::string raw_file = (dir_.path() / "raw lines").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a gw can read it.
  std::ofstream(raw_file) << "from a file\n";
  // A braced list whose elements are all pairs starting with a string becomes a json object, so
  // lists of operations are wrapped in json::array. Some traces: hex ff0a is the byte ff and a
  // newline, so the line read is "\xff"; the dropped reply to id 1 leaves the error for id 2 as
  // the first line; merging null takes gateway_version out of the result, while "extra" is added.
  const std::vector<FaultCase> cases = {
      {"crlf line ending",
       {{"methods", {{"hello", {{"line_ending", "\r\n"}}}}}},
       {hello_line},
       {R"({"id":1,)" + hello_result + "}\r"}},
      {"id as a string and as a float",
       {{"methods", {{"test.echo", {{"id_as", "string"}, {"times", 1}}},
                     {"hello", {{"id_as", "float"}}}}}},
       {request(7, "test.echo", {{"a", 1}}), hello_line},
       {R"({"id":"7","result":{"a":1}})", R"({"id":1.0,)" + hello_result + "}"}},
      {"odd lines before the reply",
       {{"methods",
         {{"hello",
           {{"before", json::array({json{{"op", "line"}, {"text", ""}},
                                    json{{"op", "line"}, {"text", "gw starting..."}},
                                    json{{"op", "line"}, {"text", "[1,2]"}},
                                    json{{"op", "raw"}, {"hex", "ff0a"}},
                                    json{{"op", "raw"}, {"file", raw_file}}})}}}}}},
       {hello_line},
       {"", "gw starting...", "[1,2]", "\xff", "from a file", R"({"id":1,)" + hello_result + "}"}},
      {"notification before the handshake",
       {{"on_connect",
         json::array({json{{"op", "notify"}, {"method", "banner"}, {"params", {{"x", 1}}}}})}},
       {hello_line},
       {R"({"method":"banner","params":{"x":1}})", R"({"id":1,)" + hello_result + "}"}},
      {"dropped reply, error reply, unknown method",
       {{"methods", {{"test.echo", {{"drop", true}}},
                     {"system.status", {{"error", {{"code", -32003}, {"message", "busy"}}}}}}}},
       {request(1, "test.echo"), request(2, "system.status"), request(3, "no.such")},
       {R"({"error":{"code":-32003,"message":"busy"},"id":2})",
        R"({"error":{"code":-32601,"message":"method not found: no.such"},"id":3})"}},
      {"unknown parameter named in backquotes, once",
       {{"methods", {{"session.attach", {{"reject_params", {"tail_items"}}, {"times", 1}}}}}},
       {request(1, "session.attach",
                {{"subscription_id", "s"}, {"session_id", "x"}, {"tail_items", 300}}),
        request(2, "session.attach", {{"subscription_id", "s"}, {"session_id", "x"}})},
       {R"({"error":{"code":-32602,"message":"unknown parameter `tail_items`"},"id":1})",
        R"({"id":2,"result":{"subscription_id":"s"}})"}},
      {"result replaced and merged",
       {{"methods", {{"hello", {{"merge", {{"gateway_version", nullptr}, {"extra", true}}}}},
                     {"test.echo", {{"result", "fixed"}}}}}},
       {request(1, "test.echo", {{"a", 1}}), hello_line},
       {R"({"id":1,"result":"fixed"})",
        R"({"id":1,"result":{"extra":true,"gateway_platform":"linux-x86_64","protocol":1}})"}},
      {"invalid params",
       json::object(),
       {request(4, "test.wait", {{"ms", -1}})},
       {R"({"error":{"code":-32602,"message":"invalid params: `ms` must be a non-negative integer"},"id":4})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the start, because an on_connect scenario acts before the first request is
    // sent. The child of the previous case has gone out of scope by now.
    write_scenario(data_dir(), c.scenario);
    auto gw = start_pipe();
    ASSERT_TRUE(gw);
    for (const auto& line : c.send) ASSERT_TRUE(gw->write(line + "\n"));
    // Only the listed lines are read, so output after them goes unchecked. A missing line ends the
    // whole test, while a wrong one is noted and the loop goes on.
    for (const auto& want : c.expect) {
      auto got = gw->read_line(line_wait);
      ASSERT_TRUE(got) << "missing: " << want;
      EXPECT_EQ(*got, want);
    }
  }
}

TEST_F(GwPipe, LongReplyArrivesWhole) {
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  // The reply is larger than the 65536 bytes a Linux pipe holds by default, so it cannot arrive in
  // one piece. In chunks of 8192 the data alone makes 24 full ones and a last one of 3392 bytes.
  ASSERT_TRUE(gw->write(
      request(1, "test.stream", {{"bytes", 200000}, {"chunk_bytes", 8192}, {"pause_ms", 1}}) +
      "\n"));
  json reply = read_frame(*gw);
  EXPECT_EQ(reply["result"]["data"].get<std::string>().size(), 200000u);
}

TEST_F(GwPipe, ControlSilenceAndExit) {
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  GwControl control(data_dir());
  // A started process may not have its control socket yet, so this wait comes before the first
  // send.
  ASSERT_TRUE(control.wait_ready(line_wait).ok());

  ASSERT_TRUE(control.send({{"op", "silence"}}).ok());
  ASSERT_TRUE(gw->write(request(2, "hello") + "\n"));
  // Makes sure request 2 was seen while the gw was silent. Without this wait, silence could be
  // lifted before the gw read the request, and its reply would then arrive ahead of reply 3.
  ASSERT_TRUE(control.wait_received("hello", 1, line_wait).ok());
  ASSERT_TRUE(control.send({{"op", "silence"}, {"on", false}}).ok());
  ASSERT_TRUE(gw->write(request(3, "hello") + "\n"));
  EXPECT_EQ(read_frame(*gw)["id"], 3) << "the reply to a request seen while silent is lost";

  // A code other than 0 tells this exit from the normal one at end of input.
  ASSERT_TRUE(control.send({{"op", "exit"}, {"code", 7}}).ok());
  EXPECT_EQ(gw->wait_exit(line_wait), 7);
}

TEST_F(GwPipe, NotReadingLeavesRequestsInThePipe) {
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  GwControl control(data_dir());
  ASSERT_TRUE(control.wait_ready(line_wait).ok());
  // Has to be in force before the hello is written, or the gw could read the line first and count
  // it as received.
  ASSERT_TRUE(control.send({{"op", "stop_reading"}}).ok());
  ASSERT_TRUE(gw->write(hello_line + "\n"));
  // The control socket still answers while the gw leaves its input alone, so the count of 0 comes
  // from a live process.
  auto status = control.status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["received"], 0);
  // The hello was held in the pipe and not lost: it is answered now without being sent again.
  ASSERT_TRUE(control.send({{"op", "resume_reading"}}).ok());
  EXPECT_EQ(read_frame(*gw)["id"], 1);
}

TEST_F(GwPipe, AnswersThenExitsWithTheScenarioCode) {
  // The "after" list runs once the reply is out, so the test can read the complete frame first and
  // then see exit code 5.
  write_scenario(data_dir(), {{"methods", {{"test.echo", {{"delay_ms", 50},
                                                         {"after", json::array({{{"op", "exit"}, {"code", 5}}})}}}}}});
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  ASSERT_TRUE(gw->write(request(9, "test.echo", {{"a", 1}}) + "\n"));
  EXPECT_EQ(read_frame(*gw), json::parse(R"({"id":9,"result":{"a":1}})"));
  EXPECT_EQ(gw->wait_exit(line_wait), 5);
}

TEST_F(GwPipe, CloseStdoutKeepsTheProcess) {
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  GwControl control(data_dir());
  ASSERT_TRUE(control.wait_ready(line_wait).ok());
  ASSERT_TRUE(control.send({{"op", "close_stdout"}}).ok());
  EXPECT_FALSE(gw->read_line(line_wait));
  // read_line gives nothing both on a timeout and at the end of the output; this check tells the
  // two apart.
  EXPECT_TRUE(gw->output_ended());
  EXPECT_TRUE(control.status().ok()) << "the gw still runs with its output closed";
}

TEST_F(GwPipe, SessionSubscriptions) {
  // Three events without numbers of their own: the gw counts them from 1, so the session stands at
  // seq 3 when the first client attaches.
  write_scenario(data_dir(),
                 {{"sessions", {{"s1", {{"meta", {{"title", "t"}}},
                                        {"events", json::array({{{"n", 1}}, {{"n", 2}}, {{"n", 3}}})}}}}}});
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  GwControl control(data_dir());

  ASSERT_TRUE(gw->write(request(1, "session.attach", {{"subscription_id", "a"}, {"session_id", "s1"}}) + "\n"));
  EXPECT_EQ(read_frame(*gw)["result"]["subscription_id"], "a");
  // The reply to the attach comes first and the snapshot follows as a notification. A caller that
  // skips one of them reads every later frame one place off.
  json snapshot = read_frame(*gw);
  EXPECT_EQ(snapshot["method"], "snapshot");
  EXPECT_EQ(snapshot["params"]["subscription_id"], "a");
  EXPECT_EQ(snapshot["params"]["event_seq"], 3);
  EXPECT_EQ(snapshot["params"]["session"]["meta"]["title"], "t");

  // since_seq names the last event the client already has. With 1, the replay holds events 2 and 3
  // and no snapshot is sent.
  ASSERT_TRUE(gw->write(request(2, "session.attach",
                                {{"subscription_id", "b"}, {"session_id", "s1"}, {"since_seq", 1}}) +
                        "\n"));
  EXPECT_EQ(read_frame(*gw)["id"], 2);
  json replay = read_frame(*gw);
  EXPECT_EQ(replay["method"], "replay");
  EXPECT_EQ(replay["params"]["high_water_seq"], 3);
  EXPECT_EQ(replay["params"]["events"],
            json::parse(R"([{"n":2,"seq":2},{"n":3,"seq":3}])"));

  auto seq = control.push_event("s1", {{"n", 4}});
  ASSERT_TRUE(seq.ok()) << seq.error();
  EXPECT_EQ(*seq, 4u);
  // One event arrives for each of the two subscriptions. Which comes first is left open, so the
  // check below asks only that their ids differ.
  std::vector<json> events{read_frame(*gw), read_frame(*gw)};
  for (const auto& e : events) {
    EXPECT_EQ(e["method"], "event");
    EXPECT_EQ(e["params"]["seq"], 4);
    EXPECT_EQ(e["params"]["event"]["n"], 4);
  }
  EXPECT_NE(events[0]["params"]["subscription_id"], events[1]["params"]["subscription_id"]);

  // Ending "a" from the control side sends the client a detached notification with the reason,
  // while the client's own session.detach of "b" gets a plain reply with a null result. Both have
  // to be gone for the list in the status to be empty.
  ASSERT_TRUE(control.detach("a", "session_restarted").ok());
  EXPECT_EQ(read_frame(*gw),
            json::parse(R"({"method":"detached","params":{"reason":"session_restarted","subscription_id":"a"}})"));
  ASSERT_TRUE(gw->write(request(3, "session.detach", {{"subscription_id", "b"}}) + "\n"));
  EXPECT_EQ(read_frame(*gw), json::parse(R"({"id":3,"result":null})"));
  auto status = control.status();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE((*status)["subscriptions"].empty());
}

TEST_F(GwPipe, VersionSources) {
  const std::string version_dir = (dir_.path() / "version-dir").string();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string want;
  };
  // GW_STANDIN_VERSION is given as nullopt in the first case because a value there would win over
  // the built-in version, as the second case shows.
  const std::vector<Case> cases = {
      {"built in", {{"GW_STANDIN_VERSION", std::nullopt}, {"GW_DATA_DIR", version_dir}},
       standin_gw_version()},
      {"environment", {{"GW_STANDIN_VERSION", "0.0.9"}, {"GW_DATA_DIR", version_dir}}, "0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::start({.argv = {standin_gw_path(), "--version"}, .env = c.env, .stderr_path = {}});
    ASSERT_TRUE(child.ok());
    // Compares the whole output, so an extra line or a missing newline fails too.
    EXPECT_EQ((*child)->read_to_end(line_wait), "gw " + c.want + "\n");
    EXPECT_EQ((*child)->wait_exit(line_wait), 0);
  }

  // A live version change: the next hello reports what set_version stored.
  auto gw = start_pipe({{"GW_STANDIN_VERSION", "0.0.9"}});
  ASSERT_TRUE(gw);
  ASSERT_TRUE(gw->write(hello_line + "\n"));
  EXPECT_EQ(read_frame(*gw)["result"]["gateway_version"], "0.0.9");
  GwControl control(data_dir());
  // Sent only after the first reply was read. Both hellos carry id 1, so the order alone tells
  // which version belongs to which.
  ASSERT_TRUE(control.send({{"op", "set_version"}, {"version", "0.2.0"}}).ok());
  ASSERT_TRUE(gw->write(hello_line + "\n"));
  EXPECT_EQ(read_frame(*gw)["result"]["gateway_version"], "0.2.0");
}

// For tests that may leave a gateway running with no child handle to it: `service install` returns
// while the daemon goes on.
class GwDaemon : public GwPipe {
 protected:
  // Runs even after a failed ASSERT, and before the directory member is destroyed. The status is
  // asked first because many tests have already ended their gateway; the result of the send is
  // dropped since nothing depends on it by then.
  void TearDown() override {
    GwControl control(data_dir());
    if (control.status().ok()) (void)control.send({{"op", "exit"}, {"code", 0}});
  }

  // Runs one gw command to its end and returns its exit code, or nullopt if it could not start.
  // The directory goes in through GW_DATA_DIR and not --data-dir, which is what makes `pipe` a
  // bare pipe here. Standard input is closed at once, so a pipe that reaches a daemon ends by
  // itself.
  std::optional<int> run(std::vector<std::string> args) {
    std::vector<std::string> argv{standin_gw_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::start({.argv = argv, .env = {{"GW_DATA_DIR", data_dir()}}, .stderr_path = {}});
    if (!child.ok()) return std::nullopt;
    (*child)->close_stdin();
    return (*child)->wait_exit(line_wait);
  }
};

TEST_F(GwDaemon, ServiceInstallServesEveryPipe) {
  // The same command is run before and after the install, so the change from 1 to 0 can only come
  // from the daemon.
  EXPECT_EQ(run({"pipe"}), 1) << "a bare pipe needs a daemon";
  ASSERT_EQ(run({"service", "install"}), 0);
  EXPECT_EQ(run({"pipe"}), 0) << "a bare pipe with its input closed reaches the daemon";

  auto first = start_pipe();
  auto second = start_pipe();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write(request(1, "session.attach", {{"subscription_id", "a"}, {"session_id", "s"}}) + "\n"));
  EXPECT_EQ(read_frame(*first)["id"], 1);
  EXPECT_EQ(read_frame(*first)["method"], "snapshot");
  ASSERT_TRUE(second->write(hello_line + "\n"));
  EXPECT_EQ(read_frame(*second)["id"], 1);

  GwControl control(data_dir());
  auto status = control.status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["mode"], "serve");
  // Only first and second count; the bare pipe above has already exited.
  EXPECT_EQ((*status)["connections"].size(), 2u);
  ASSERT_TRUE(control.push_event("s", {{"k", "v"}}).ok());
  EXPECT_EQ(read_frame(*first)["params"]["event"]["k"], "v");

  // A restart ends every relayed connection and comes back as a new process.
  std::string old_instance = (*status)["instance"];
  // The instance was copied from the status before this, since afterwards the old process can no
  // longer be asked.
  ASSERT_TRUE(control.send({{"op", "restart"}}).ok());
  EXPECT_FALSE(first->read_line(line_wait));
  EXPECT_EQ(first->wait_exit(line_wait), 0);
  // With the old instance passed in, an answer from the process that is on its way out does not
  // count as ready.
  auto fresh = control.wait_ready(line_wait, old_instance);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ((*fresh)["mode"], "serve");
}

// One gateway per data directory. A pipe that finds none serves in-process and answers the
// directory's socket too, so a second dial reaches the same sessions; a daemon started beside
// it refuses with the reason; and the pipe lives until the last of its connections ends.
TEST_F(GwDaemon, OneGatewayServesADataDirectory) {
  auto first = start_pipe();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(hello_line + "\n"));
  // Waiting for this reply settles that first is the one serving the directory. If both pipes were
  // started at once, either could win and the pid check below would be a matter of chance.
  ASSERT_EQ(read_frame(*first)["id"], 1);
  auto second = start_pipe();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write(request(1, "session.attach", {{"subscription_id", "a"}, {"session_id", "s"}}) + "\n"));
  EXPECT_EQ(read_frame(*second)["id"], 1);
  EXPECT_EQ(read_frame(*second)["method"], "snapshot");

  GwControl control(data_dir());
  auto status = control.status();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["pid"], first->pid());
  EXPECT_EQ((*status)["connections"].size(), 2u);
  ASSERT_TRUE(control.push_event("s", {{"k", "v"}}).ok());
  EXPECT_EQ(read_frame(*second)["params"]["event"]["k"], "v");

  // A daemon that finds the directory served, even with its socket gone, does not start.
  ::unlink((data_dir() + "/gw.sock").c_str());
  // A file of its own, because the pipes share stderr.log.
  const std::string err = (dir_.path() / "serve.err").string();
  auto serve = ChildProcess::start({.argv = {standin_gw_path(), "serve", "--data-dir", data_dir()}, .env = {}, .stderr_path = err});
  ASSERT_TRUE(serve.ok());
  EXPECT_EQ((*serve)->wait_exit(line_wait), 1);
  std::ifstream in(err);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("another gateway (pid " + std::to_string(first->pid()) + ") already serves " + data_dir()), std::string::npos) << said;

  // The first pipe's own connection ends; it serves the second until that ends too.
  first->close_stdin();
  // This request is answered by first, whose own input is already closed. Waiting for first to
  // exit before second is closed would run into the timeout.
  ASSERT_TRUE(second->write(hello_line + "\n"));
  EXPECT_EQ(read_frame(*second)["result"]["protocol"], 1);
  second->close_stdin();
  EXPECT_EQ(second->wait_exit(line_wait), 0);
  EXPECT_EQ(first->wait_exit(line_wait), 0);
}

// A daemon is detached from the process that installed it; it still ends with the process
// that the tests name as its owner, so that a test ended by a crash leaves no daemon behind.
TEST_F(GwDaemon, TheDaemonEndsWithItsOwner) {
  // The shell names itself as owner: $$ is its pid and field 22 of /proc/PID/stat its start time,
  // while $0 is the gw path passed after the script. exec replaces the shell with sleep but keeps
  // both pid and start time, so killing this child ends the named owner. "up" is printed only if
  // the install succeeded.
  auto owner = ChildProcess::start(
      {.argv = {"sh", "-c", "GW_STANDIN_OWNER_PID=$$:$(cut -d' ' -f22 /proc/$$/stat) \"$0\" service install && echo up && exec sleep 120",
                standin_gw_path()},
       .env = {{"GW_DATA_DIR", data_dir()}},
       .stderr_path = {}});
  ASSERT_TRUE(owner.ok()) << owner.error();
  ASSERT_EQ((*owner)->read_line(line_wait), "up");
  GwControl control(data_dir());
  ASSERT_TRUE(control.status().ok()) << "the daemon serves while its owner runs";
  (*owner)->kill();
  // The daemon notices the end of its owner in its own time, so the status is polled until it
  // fails or the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + line_wait;
  while (control.status().ok() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(control.status().ok()) << "the daemon outlived its owner";
}

// The owner is named by pid and start time: a leftover value whose pid has ended, or now
// names another process, ends the daemon at once and says why; a value that is not a pid and a
// start time is said to be one and not watched.
TEST_F(GwDaemon, ALeftoverOwnerEndsTheDaemonAtOnceAndSaysWhy) {
  auto ended = ChildProcess::start({.argv = {"true"}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(ended.ok()) << ended.error();
  const auto ended_pid = (*ended)->pid();
  // After this wait the process has been reaped, so its pid no longer names it.
  ASSERT_EQ((*ended)->wait_exit(line_wait), 0);
  const auto mine = gw::process_start_time(static_cast<int>(::getpid()));
  ASSERT_TRUE(mine);
  struct Case {
    std::string name;
    std::string owner;
    bool serves;
    std::string says;
  };
  // The reused pid is imitated with this live process and a start time one too high, so only the
  // comparison of start times can expose it. The bare pid is this process too, but without a start
  // time it is reported and the daemon serves on.
  const Case cases[] = {
      {"this process", gw::this_process_as_owner(), true, ""},
      {"an ended pid", std::to_string(ended_pid) + ":1", false, "has ended; a leftover value ends this daemon at once"},
      {"a reused pid", std::to_string(::getpid()) + ":" + std::to_string(*mine + 1), false,
       "its pid now names another process"},
      {"a bare pid", std::to_string(::getpid()), true, "is not <pid>:<start time>"},
  };
  TempDir logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One log for each case, so a message left by an earlier case cannot satisfy a later one.
    const std::string log = (logs.path() / c.name).string();
    auto daemon = ChildProcess::start({.argv = {standin_gw_path(), "serve"},
                                       .env = {{"GW_DATA_DIR", data_dir()}, {gw::owner_pid_env, c.owner}},
                                       .stderr_path = log});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    GwControl control(data_dir());
    // A daemon that serves has to be told to exit, while the others end by themselves. Both ways
    // give code 0, so the log is what tells the cases apart.
    if (c.serves) {
      ASSERT_TRUE(control.wait_ready(line_wait).ok());
      ASSERT_TRUE(control.send({{"op", "exit"}, {"code", 0}}).ok());
    }
    // The log is read only after the exit, when nothing more can be written to it.
    EXPECT_EQ((*daemon)->wait_exit(line_wait), 0);
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With a valid owner the daemon has nothing to report, so the variable's name must not appear
    // in the log at all.
    if (c.says.empty()) {
      EXPECT_EQ(said.find(gw::owner_pid_env), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
  }
}

TEST_F(GwDaemon, SocketsBeyondTheUnixPathLimit) {
  // sun_path holds 108 bytes on Linux, so this name alone is too long, yet it is below the usual
  // limit of 255 for one file name. It is set before anything uses data_dir(), and TearDown then
  // finds the same daemon.
  data_dir_name_ = std::string(120, 'd');  // gw.sock and control.sock exceed sockaddr_un
  ASSERT_EQ(run({"service", "install"}), 0);
  auto gw = start_pipe();
  ASSERT_TRUE(gw);
  ASSERT_TRUE(gw->write(hello_line + "\n"));
  EXPECT_EQ(read_frame(*gw)["id"], 1);
  auto status = GwControl(data_dir()).status();
  ASSERT_TRUE(status.ok()) << status.error();
  // "serve" shows that the pipe reached the installed daemon and did not serve the directory
  // itself.
  EXPECT_EQ((*status)["mode"], "serve");
}

TEST_F(GwDaemon, ServiceInstallModes) {
  write_scenario(data_dir(), {{"service_install", {{"mode", "fail"}, {"exit", 4}}}});
  EXPECT_EQ(run({"service", "install"}), 4);
  // The install now reports success without leaving a daemon, so its exit code of 0 proves
  // nothing; only the status command, with code 3, shows that no gateway answers.
  write_scenario(data_dir(), {{"service_install", {{"mode", "no_serve"}}}});
  EXPECT_EQ(run({"service", "install"}), 0);
  EXPECT_EQ(run({"service", "status"}), 3) << "nothing serves after no_serve";
}

}  // namespace
}  // namespace palv::testkit
