#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <set>

#include <asio/post.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "framework/generated_context.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"
#include "shell/product_links.hpp"
#include "shell/setup.hpp"
#include "shell/update_failure.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/state.hpp"

namespace palv::shell {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;
using nlohmann::json;

// The program's command tables alone: no subsystem state is built, so that a command whose
// state is missing answers with the error of it.
StartupLinks product_commands(const std::map<std::string, commands::CommandEntry>& replaced = {}) {
  StartupLinks links;
  // Only the commands member is taken over; every other member of the links keeps its default
  // value.
  links.commands = product_startup_links().commands;
  for (commands::CommandTable& table : links.commands) {
    for (commands::CommandEntry& entry : table) {
      // The lookup goes by the map's key, and only the body is replaced: the rest of the entry
      // stays as the product table has it. A key that matches no entry changes nothing and raises
      // no error, so a misspelt name leaves the real body in place.
      if (auto it = replaced.find(std::string(entry.name)); it != replaced.end()) entry.body = it->second.body;
    }
  }
  return links;
}

// Gives each test its own data directory and a running host. A test may call start a second time
// to change the command tables; data directory and environment stay the same across that restart.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { start(product_commands()); }
  void start(StartupLinks links) {
    // The order matters: the old host goes before the backend it may still use is reset, and the
    // new links are set before start_shell, so that the new host is built from them.
    host_.reset();
    detail::reset_backend_for_tests();
    set_startup_links(std::move(links));
    host_ = testing::start_shell();
    ASSERT_TRUE(host_);
    auto dispatcher = app_dispatcher();
    ASSERT_TRUE(dispatcher) << dispatcher.error();
    dispatcher_.emplace(std::move(dispatcher).value());
  }
  void TearDown() override {
    host_.reset();
    set_startup_links({});
    detail::reset_backend_for_tests();
  }
  // Sends a command and waits for its reply. When none comes the test is marked as failed, but the
  // caller gets a default Reply, so it can read the members without checking an optional. Tests
  // that must stop at a missing reply call the host directly.
  fw::HeadlessHost::Reply call(const std::string& command, json args = json::object()) {
    auto reply = host_->call(command, std::move(args));
    EXPECT_TRUE(reply) << command << " got no reply";
    return reply.value_or(fw::HeadlessHost::Reply{});
  }

  // Must stay declared before data_env_, whose initializer reads this path: members are built in
  // the order of their declaration.
  TempDir data_;
  ScopedEnv data_env_{"GW_CLIENT_DATA_DIR", data_.path().string()};
  ScopedEnv site_env_{site_origin_variable, std::nullopt};
  ScopedEnv relay_env_{relay_url_variable, std::nullopt};
  std::unique_ptr<fw::HeadlessHost> host_;
  std::optional<CommandDispatcher> dispatcher_;
};

// With every worker of the runtime and the gateway thread held, a sync command still answers
// (it runs on the calling thread) and an async one cannot (it runs as a task); released, every
// async one answers.
TEST_F(Dispatcher, EachCommandRunsWithItsKind) {
  // Three counts for the three blocking tasks posted below: two on the runtime's executor and one
  // on the gateway's.
  std::latch held(3);
  std::promise<void> release;
  auto released = release.get_future().share();
  // The latch is captured by reference and must outlive the tasks; the shared future is copied
  // into each of them, since a plain future could be neither copied nor waited on by three
  // threads.
  auto hold = [&held, released] {
    held.count_down();
    released.wait();
  };
  // The 2 has to equal the number of runtime workers. With more workers, a free one could answer
  // an async command early; with fewer, the second task would never start and held.wait() would
  // not return.
  for (int i = 0; i < 2; ++i) asio::post(host_->handle().executor(), hold);
  asio::post(host_->handle().runtime().gateway_executor(), hold);
  // No command is sent until all three threads are known to be blocked; otherwise an async command
  // could slip in ahead of a holding task and be answered.
  held.wait();

  std::vector<std::pair<std::string, std::uint64_t>> async_calls;
  for (auto name : dispatcher_->names()) {
    const std::string n(name);
    // No arguments are passed, so a command that requires some answers with an error. That is
    // enough here: the test looks at when a reply comes, not at what it says.
    const auto id = host_->invoke(n);
    host_->run_on_main([] {});  // every call before this one has been handled
    // A wait of zero only looks whether the reply is already there. For an async command it finds
    // nothing, and the id is kept to be waited on again after the release.
    auto now = host_->wait_reply(id, std::chrono::milliseconds(0));
    SCOPED_TRACE(n);
    if (dispatcher_->kind(n) == CommandKind::sync) {
      EXPECT_TRUE(now) << "a sync command answers before the main thread goes on";
    } else {
      EXPECT_FALSE(now) << "an async command answered without a worker";
      async_calls.emplace_back(n, id);
    }
  }
  // Must come before the waits below, since no async command can answer while the threads are
  // held.
  release.set_value();
  // Pins how many product commands are async. Adding or removing one, or changing a command's
  // kind, changes this number.
  EXPECT_EQ(async_calls.size(), 64u);
  for (const auto& [name, id] : async_calls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(host_->wait_reply(id));
  }
}

// An unknown name has no kind, and the refusal repeats it unchanged, so stray characters in the
// name show up in the error text as they were sent.
TEST_F(Dispatcher, OnlyExactNamesAreHandled) {
  for (const auto& name : testing::stray_names) {
    SCOPED_TRACE("[" + name + "]");
    EXPECT_FALSE(dispatcher_->kind(name));
    auto reply = call(name);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Command " + name + " not found");
  }
}

TEST_F(Dispatcher, ArgumentErrorsUseTheFrameworkTexts) {
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::string error;
  };
  // Stands in the args column for a call that carries raw bytes in place of JSON. The other rows
  // use objects, so none of them can equal this string.
  const std::string bytes_marker = "<bytes>";
  // Each row fails at one argument, and the text must name that one. In the second row remote is
  // out of range too (70000 is above 65535), yet the missing hostId is reported because it is read
  // first. The range rows go past a type's limit: 65536 is one above the largest u16, and
  // 3000000000 is above the i32 limit of 2147483647.
  const Case cases[] = {
      {"missing key", "gw_request", json::object(),
       "invalid args `hostId` for command `gw_request`: command gw_request missing required key hostId"},
      {"keys are read in declared order", "ports_open", {{"remote", 70000}},
       "invalid args `hostId` for command `ports_open`: command ports_open missing required key hostId"},
      {"wrong type", "gw_request", {{"hostId", 5}, {"method", "m"}, {"params", json::object()}},
       "invalid args `hostId` for command `gw_request`: invalid type: integer `5`, expected a string"},
      {"required null", "history_read", {{"hostId", nullptr}, {"sessionId", "s"}},
       "invalid args `hostId` for command `history_read`: invalid type: null, expected a string"},
      {"u16 out of range", "ports_open",
       {{"hostId", "local"}, {"remote", 70000}, {"local", 1}, {"fallback", true}},
       "invalid args `remote` for command `ports_open`: invalid value: integer `70000`, expected u16"},
      {"u64 negative", "terminal_close", {{"id", -1}},
       "invalid args `id` for command `terminal_close`: invalid value: integer `-1`, expected u64"},
      {"i32 out of range", "ports_claim", {{"port", 80}, {"pid", 3000000000u}},
       "invalid args `pid` for command `ports_claim`: invalid value: integer `3000000000`, expected i32"},
      {"u16 in an array", "ports_holders", {{"localPorts", {1, 65536}}},
       "invalid args `localPorts` for command `ports_holders`: invalid value: integer `65536`, expected u16"},
      {"channel", "terminal_open",
       {{"hostId", "local"}, {"cols", 80}, {"rows", 24}, {"onOutput", "nope"}},
       "invalid args `onOutput` for command `terminal_open`: invalid type: string \"nope\", expected a channel reference"},
      {"bytes payload", "backend_config_set", bytes_marker,
       "command backend_config_set expected a value for key siteOrigin but the IPC call used a bytes payload"},
      {"optional key of the wrong type", "slack_disconnect", {{"kind", "both"}},
       "invalid args `kind` for command `slack_disconnect`: unknown variant `both`, expected `user` or `bot`"},
      {"voice without a body", "voice_transcribe", json::object(), "The recording did not arrive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fw::HeadlessHost::Reply> reply;
    if (c.args == bytes_marker) {
      reply = host_->wait_reply(host_->invoke_bytes(c.command, {'R', 'I', 'F', 'F'}));
    } else {
      reply = host_->call(c.command, c.args);
    }
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, c.error);
  }
}

// Arguments that pass the check reach the command's body: shown by real answers, and for
// commands of other subsystems, by a stand-in body of the same kind in their table.
TEST_F(Dispatcher, ArgumentsThatPassTheCheckReachTheBody) {
  // This error speaks of the host, not of an argument, so receiving it proves that the check was
  // passed. The three requests differ only in page (absent, null, text) and must give the same
  // answer.
  const json not_connected = {{"type", "not_connected"}, {"host_id", "nowhere"}};
  const json request = {{"hostId", "nowhere"}, {"method", "m"}, {"params", json::object()}};
  json page_null = request;
  page_null["page"] = nullptr;
  json page_text = request;
  page_text["page"] = "p1";
  for (const auto& args : {request, page_null, page_text}) {
    SCOPED_TRACE(args.dump());
    auto reply = call("gw_request", args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, not_connected) << "the optional page passed the check";
  }

  struct Linked {
    const char* name;
    std::string command;
    json args;
  };
  const Linked linked[] = {
      {"slack kind absent", "slack_disconnect", json::object()},
      {"slack kind null", "slack_disconnect", {{"kind", nullptr}}},
      {"slack kind user", "slack_disconnect", {{"kind", "user"}}},
      {"optional flags absent", "telemetry_set", json::object()},
      {"optional flags given", "telemetry_set", {{"usage", true}, {"crashReports", false}}},
  };
  const commands::SyncBody reached = [](fw::CommandRequest& req) { req.resolve("reached the body"); };
  start(product_commands({
      {"slack_disconnect", {"slack_disconnect", {}, commands::in_task(+[](fw::CommandRequest& req) {
                              req.resolve("reached the body");
                            })}},
      {"telemetry_set", {"telemetry_set", {}, reached}},
  }));
  for (const auto& c : linked) {
    SCOPED_TRACE(c.name);
    auto reply = host_->call(c.command, c.args);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->value.dump();
    EXPECT_EQ(reply->value, "reached the body");
  }
}

// The replies are compared as JSON values, so the order of members plays no part. A null value
// with ok set is a real answer, as for push_take_launch_tap, and differs from a refusal.
TEST_F(Dispatcher, FixedAnswersOfThisDesktop) {
  const json notification_text = "notifications are posted through the notification plugin on this system";
  struct Case {
    std::string command;
    json args;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"macos_notification_permission", json::object(), false, notification_text},
      {"macos_request_notification_permission", json::object(), false, notification_text},
      {"macos_send_notification", {{"options", {{"title", "t"}, {"body", "b"}, {"sound", nullptr}}}},
       false, notification_text},
      {"push_register_device", json::object(), false,
       {{"message", "push notifications are for phones; this desktop shows local notifications"},
        {"unsupported", true}}},
      {"push_take_launch_tap", json::object(), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
  }
}

// A state is accepted as a bare name or as an object with that name as its single key and null as
// its value. Names must match exactly: a capital letter or a hyphen in place of the underscore is
// refused.
TEST_F(Dispatcher, SetAppIconValidatesTheState) {
  const std::string prefix = "invalid args `state` for command `set_app_icon`: ";
  struct Case {
    json state;
    std::optional<std::string> error;  // nothing: accepted
  };
  const Case cases[] = {
      {"needs_action", std::nullopt},
      {"idle", std::nullopt},
      {json{{"failed", nullptr}}, std::nullopt},
      {"Needs_action",
       "unknown variant `Needs_action`, expected one of `idle`, `running`, `needs_action`, `unread`, `failed`"},
      {"needs-action",
       "unknown variant `needs-action`, expected one of `idle`, `running`, `needs_action`, `unread`, `failed`"},
      {json{{"failed", 1}}, "invalid type: integer `1`, expected unit variant"},
      {json{{"failed", nullptr}, {"idle", nullptr}}, "invalid value: map, expected map with a single key"},
      {3, "invalid type: integer `3`, expected enum AppIconState"},
      {true, "invalid type: boolean `true`, expected enum AppIconState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.dump());
    auto reply = call("set_app_icon", {{"state", c.state}});
    EXPECT_EQ(reply.ok, !c.error);
    // Both branches are made json, so that an accepted state is compared with null and a refused
    // one with the full error string.
    EXPECT_EQ(reply.value, c.error ? json(prefix + *c.error) : json(nullptr));
  }
  // Tested apart from the table because every row there sends a state key, and a key that is
  // absent has its own error text.
  auto missing = call("set_app_icon");
  EXPECT_EQ(missing.value,
            "invalid args `state` for command `set_app_icon`: command set_app_icon missing required key state");
}

TEST_F(Dispatcher, ShellCommandsAnswer) {
  auto hosts = call("host_list");
  EXPECT_TRUE(hosts.ok);
  // Compares the raw text, because parsing into json would sort the members and hide their order.
  // The delimiter j is needed: the label ends in a parenthesis followed by a quote, which would
  // close a plain raw string early.
  EXPECT_EQ(hosts.text, R"j([{"id":"local","alias":"local","label":"This machine (WSL)","kind":"local"}])j");
  // A record with a fixed member order.
  EXPECT_EQ(call("editor_ssh_status").text, R"({"supported":false,"include_present":false})");

  auto failure = call("last_gateway_update_failure");
  EXPECT_TRUE(failure.ok);
  EXPECT_EQ(failure.value, nullptr);

  struct Case {
    std::string command;
    json args;
    bool ok;
    json value;
  };
  const json ports_error = {{"message", "localhost ports are not available on Windows yet"}, {"busy", false}};
  // Mixes whole and fractional numbers on purpose: an integer must be accepted where an f64 is
  // expected. The rows below also give a rect as an array, which must hold exactly four numbers.
  const json rect = {{"x", 0}, {"y", 0}, {"width", 10.5}, {"height", 10}};
  const json machines = json::array({{{"name", "box"}, {"host_id", "p2p:ab"}}});
  // The rows run in order on one host, so state set by one is still there for the next. The valid
  // editor_set_machines comes before the malformed one, and the checks after the loop rely on
  // that.
  const Case cases[] = {
      {"ports_list", json::object(), false, ports_error},
      {"ports_set_machines", {{"machines", machines}}, false, ports_error},
      {"ports_open", {{"hostId", "local"}, {"remote", 1}, {"local", 65535}, {"fallback", false}}, false, ports_error},
      {"preview_open", {{"url", "http://localhost:3000"}, {"rect", rect}}, false, "The browser preview isn't available here"},
      {"preview_navigate", {{"action", "back"}}, false, "The preview isn't open"},
      {"preview_pick", {{"on", true}}, false, "The preview isn't open"},
      {"preview_capture", json::object(), false, "The preview isn't open"},
      {"preview_close", json::object(), true, nullptr},
      {"preview_set_bounds", {{"rect", rect}}, true, nullptr},
      {"preview_set_bounds", {{"rect", {0, 0.5, 10, 20}}}, true, nullptr},
      {"preview_set_bounds", {{"rect", {0, 0, 10}}}, false,
       "invalid args `rect` for command `preview_set_bounds`: invalid length 3, expected struct Rect with 4 elements"},
      {"preview_set_bounds", {{"rect", {0, 0, 10, "20"}}}, false,
       "invalid args `rect` for command `preview_set_bounds`: invalid type: string \"20\", expected f64"},
      {"editor_list", json::object(), true, json::array()},
      {"editor_ssh_status", json::object(), true, {{"supported", false}, {"include_present", false}}},
      {"editor_ssh_install", json::object(), false, {{"message", "Open in editor is not available here"}}},
      {"editor_set_machines", {{"machines", machines}}, true, nullptr},
      {"editor_open", {{"editor", "code"}, {"hostId", "local"}, {"path", "/"}}, false,
       {{"kind", "unavailable"}, {"message", "Open in editor is not available here"}}},
      {"editor_set_machines", {{"machines", json::array({{{"name", "x"}}})}}, false,
       "invalid args `machines` for command `editor_set_machines`: missing field `host_id`"},
      {"gw_request", {{"hostId", "nowhere"}, {"method", "m"}, {"params", json::object()}}, false,
       {{"type", "not_connected"}, {"host_id", "nowhere"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
  }
  // preview_pick was refused above for want of an open preview, so the flag must not have been
  // switched on.
  EXPECT_FALSE(host_->handle().state<tools::PreviewState>().picking.load());
  // The one machine left is the one from the valid list: the later list, refused for its missing
  // host_id, must not have replaced or emptied it.
  ASSERT_EQ(host_->handle().state<tools::EditorState>().machines().size(), 1u);
  EXPECT_EQ(host_->handle().state<tools::EditorState>().machines()[0].host_id, "p2p:ab");
}

// ports_set_machines checks the page's list and answers the forwarder's refusal without
// resolving it: nothing would use the result, so none of the files that resolving reads is
// read and no machine is warned about (a pairings.json standing as a FIFO would block a read);
// a bad list is refused with the argument error.
TEST_F(Dispatcher, PortsSetMachinesReadsNothingItDoesNotUse) {
  // SetUp has already started the host, so the FIFOs catch only reads made from here on. Opening
  // one for reading blocks until a writer appears, and a read would show as a reply that does not
  // come.
  ASSERT_EQ(::mkfifo((data_.path() / "pairings.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((data_.path() / "ssh_hosts.json").c_str(), 0600), 0);
  const json ports_error = {{"message", "localhost ports are not available on Windows yet"}, {"busy", false}};
  LogCapture logs;
  // The list mixes the two accepted forms of a machine: an object with named members, and an array
  // with the host id first and the name second.
  auto reply = call("ports_set_machines",
                    {{"machines", json::array({{{"host_id", "p2p:paired"}, {"name", "a"}},
                                               json::array({"p2p:unknown", "b"})})}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, ports_error);
  auto refused = call("ports_set_machines",
                      {{"machines", json::array({json::array({"p2p:unknown", "b"}), nullptr})}});
  EXPECT_FALSE(refused.ok);
  // The forwarder's refusal is an object and an argument error is a string, so the type alone
  // tells which of the two came back. Here the null after a valid machine spoils the whole list.
  EXPECT_TRUE(refused.value.is_string()) << refused.value;
  for (const auto& record : logs.records()) EXPECT_LT(record.level, LogLevel::warn) << record.message;
}

// SetUp has only started the host, and no command has been sent yet, so whatever is found here was
// put in place by the start itself.
TEST_F(Dispatcher, StateObjectsExistBeforeTheFirstCommand) {
  const auto& app = host_->handle();
  EXPECT_NE(app.try_state<gateway::GwEvents>(), nullptr);
  EXPECT_NE(app.try_state<gateway::GatewayManager>(), nullptr);
  EXPECT_NE(app.try_state<tools::TerminalManager>(), nullptr);
  EXPECT_NE(app.try_state<tools::EditorState>(), nullptr);
  EXPECT_NE(app.try_state<tools::PortForwards>(), nullptr);
  EXPECT_NE(app.try_state<tools::PreviewState>(), nullptr);
  EXPECT_NE(app.try_state<UpdateFailureSlot>(), nullptr);
  // A second object of a type already held is refused with an exception, so the state that
  // commands look up cannot be swapped under them.
  EXPECT_THROW(app.manage(std::make_shared<tools::PreviewState>()), std::logic_error);
}

// Sends 40 calls without waiting in between, alternating two commands with different answers, so
// that a reply delivered under the wrong id shows as a mismatch.
TEST_F(Dispatcher, BackToBackAsyncCommandsEachGetTheirOwnReply) {
  std::vector<std::pair<std::uint64_t, std::string>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.emplace_back(host_->invoke("gw_request", {{"hostId", "nowhere"}, {"method", "m"}, {"params", json::object()}}),
                       R"({"host_id":"nowhere","type":"not_connected"})");
    calls.emplace_back(host_->invoke("editor_list"), "[]");
  }
  for (const auto& [id, expected] : calls) {
    auto reply = host_->wait_reply(id);
    ASSERT_TRUE(reply);
    // A successful reply is compared by its text, a refusal by dumping its value. The dump sorts
    // the members, which is why the expected string has host_id before type.
    EXPECT_EQ(reply->ok ? reply->text : reply->value.dump(), expected);
  }
}

}  // namespace
}  // namespace palv::shell
