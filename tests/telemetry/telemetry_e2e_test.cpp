// The telemetry commands through the shell as the program assembles it, on the headless host:
// consent read and changed (also when the save fails), and page error reports reaching the
// loopback crash-report stand-in, scrubbed, only while the client runs and the user allows it.
#include <gtest/gtest.h>

#include <filesystem>

#include "crash/crash_stand_in.hpp"
#include "gw-telemetry/client.hpp"
#include "shell/startup.hpp"
#include "shell_fixture.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/settings.hpp"

namespace palv::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the telemetry commands against a shell started in this process, with a loopback server
// recording the crash reports sent to it. Commands go through call() to the headless host, and
// report() builds a page error on top of it. Consent lives in telemetry.json, in the cached
// settings and in process-wide flags, and the tests check that these move together. A test that
// needs given settings writes the file before anything loads them, and the fixture clears the
// cache and flags around each test.
class TelemetryCommands : public ::testing::Test {
 protected:
  // Each test starts from a process that has run no telemetry: the flags, the install id and
  // the cached settings of a test before would otherwise carry over.
  void SetUp() override {
    detail::reset_telemetry_for_tests();
    gw_telemetry::detail::reset_client_state_for_tests();
    shell::StartupLinks links;
    shell::link_telemetry(links);
    shell::set_startup_links(std::move(links));
  }
  void TearDown() override {
    // The host goes first, so no shell is running while the state it uses is reset.
    host.reset();
    gw_telemetry::detail::reset_client_state_for_tests();
    detail::reset_telemetry_for_tests();
  }
  void start() {
    host = shell::testing::start_shell();
    ASSERT_TRUE(host);
  }
  fw::HeadlessHost::Reply call(const std::string& command, json args = json::object()) {
    auto reply = host->call(command, std::move(args));
    EXPECT_TRUE(reply) << command << " did not answer";
    return reply.value_or(fw::HeadlessHost::Reply{});
  }
  json report(const std::string& message, const char* stack = nullptr) {
    json args = {{"name", "TypeError"}, {"message", message}, {"handled", false}};
    args["stack"] = stack ? json(stack) : json(nullptr);
    auto reply = call("telemetry_report_error", args);
    EXPECT_TRUE(reply.ok) << reply.text;
    return reply.value;
  }

  // Declaration order matters: `data_env` reads the folder's path, and on destruction the host
  // goes first, then the variable, then the folder.
  testkit::TempDir data;
  testkit::ScopedEnv data_env{"GW_CLIENT_DATA_DIR", data.path().string()};
  std::unique_ptr<fw::HeadlessHost> host;
};

TEST_F(TelemetryCommands, StatusAndSet) {
  start();
  auto status = call("telemetry_status");
  ASSERT_TRUE(status.ok) << status.text;
  const std::string id = status.value["install_id"];
  EXPECT_EQ(status.text, R"({"crash_reports":true,"usage":false,"crash_reports_available":false,)"
                         R"("usage_config":null,"install_id":")" + id + R"("})");
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  const auto file = data.path() / "telemetry.json";
  // The first load has already written the defaults, before any telemetry_set.
  EXPECT_EQ(testkit::read_file(file), render_telemetry_file({true, false, id}));

  // The arguments are spelled crashReports, while the status and the file use crash_reports.
  auto set = call("telemetry_set", {{"crashReports", false}, {"usage", nullptr}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.value["crash_reports"], false);
  EXPECT_EQ(set.value["usage"], false);
  EXPECT_FALSE(gw_telemetry::crash_reports_enabled_flag().load()) << "before the reply";
  EXPECT_EQ(testkit::read_file(file), render_telemetry_file({false, false, id}));

  // The argument left out keeps its current value: crash_reports stays false from the call before
  // and does not return to its default of true.
  set = call("telemetry_set", {{"usage", true}});
  EXPECT_EQ(set.value["crash_reports"], false);
  EXPECT_EQ(set.value["usage"], true);
  EXPECT_EQ(set.value["install_id"], id);

  // No arguments: written again, the status as it was.
  ASSERT_TRUE(testkit::write_file(file, "hand-edited"));
  // The save works from the settings in memory, so the hand-edited text is replaced without being
  // read.
  set = call("telemetry_set");
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.value, call("telemetry_status").value);
  EXPECT_EQ(testkit::read_file(file), render_telemetry_file({false, true, id}));

  // Both wrong: crashReports is checked first.
  auto bad = call("telemetry_set", {{"usage", 1}, {"crashReports", "no"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `crashReports` for command `telemetry_set`: invalid type: string "
                       "\"no\", expected a boolean");
}

TEST_F(TelemetryCommands, AFailedSaveChangesNothing) {
  // A regular file stands where a parent folder is needed, so the save fails with ENOTDIR. Unlike
  // permission bits, this also stops root.
  ASSERT_TRUE(testkit::write_file(data.path() / "blocker", "x"));
  testkit::ScopedEnv blocked("GW_CLIENT_DATA_DIR", (data.path() / "blocker" / "data").string());
  start();
  // Set by hand, since no client runs here; a failed save that still stored false would then be
  // seen.
  gw_telemetry::crash_reports_enabled_flag().store(true);
  const auto before = call("telemetry_status");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.value["crash_reports"], true) << "the load answers without its file";

  auto set = call("telemetry_set", {{"crashReports", false}});
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.value, "saving telemetry.json: Not a directory");
  EXPECT_TRUE(gw_telemetry::crash_reports_enabled_flag().load()) << "the flag keeps its value";
  // The install id is part of this comparison, so it must stay the same even though it could never
  // be saved.
  EXPECT_EQ(call("telemetry_status").value, before.value);
}

TEST_F(TelemetryCommands, PageErrorsReachTheServiceScrubbedOnlyWhenBothFlagsAllow) {
  // The paths reported below lie under this folder, and its name must not appear in the event.
  testkit::ScopedEnv home("HOME", "/home/tester-name");
  auto service = testkit::CrashStandIn::start();
  ASSERT_TRUE(service) << service.error();
  auto& crash = *service.value();
  // A fixed install id, so the event's user can be compared with a known value.
  ASSERT_TRUE(testkit::write_file(data.path() / "telemetry.json",
                                  R"({"crash_reports": false, "usage": false, "install_id": "install-1"})"));
  start();

  // No client yet: answered, dropped.
  EXPECT_EQ(report("before the client"), nullptr);
  auto client = start_telemetry_with(crash.dsn());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(gw_telemetry::crash_reporter_on_flag().load());
  // The client runs, the user has not allowed it.
  EXPECT_EQ(report("without consent"), nullptr);

  // The change takes effect on the running client, without a restart.
  ASSERT_TRUE(call("telemetry_set", {{"crashReports", true}}).ok);
  EXPECT_EQ(report("cannot read /home/tester-name/notes.txt for ann@example.com at 10.1.2.3:80",
                   "TypeError: x\n"
                   "    at handleClick (http://127.0.0.1:5173/@fs/home/tester-name/app/src/main.tsx?t=1:12:34)\n"
                   "    at run (/assets/index.js:3:9)\n"
                   "    at <anonymous>\n"),
            nullptr);
  // Waiting here gets the first report through before consent is withdrawn, so the result does not
  // depend on what happens to a report still in flight.
  ASSERT_TRUE(crash.wait_for_events(1, 10s));

  // Off again: the next report is dropped; on again: the one after arrives next.
  ASSERT_TRUE(call("telemetry_set", {{"crashReports", false}}).ok);
  EXPECT_EQ(report("switched off"), nullptr);
  ASSERT_TRUE(call("telemetry_set", {{"crashReports", true}}).ok);
  EXPECT_EQ(report("switched on"), nullptr);
  // A dropped report cannot be waited for. That "switched on" arrives as the second event shows
  // that "switched off" was not sent ahead of it.
  ASSERT_TRUE(crash.wait_for_events(2, 10s));

  const auto events = crash.events();
  // Five reports were made; three fell to a missing client or missing consent.
  ASSERT_EQ(events.size(), 2u) << "only the reports made with consent and a running client";
  const json& event = events[0];
  const json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["value"], "cannot read <path> for <email> at <ip>");
  EXPECT_EQ(exception["type"], "TypeError");
  EXPECT_EQ(exception["mechanism"], (json{{"type", "webview"}, {"handled", false}}));
  EXPECT_EQ(exception["stacktrace"]["frames"],
            (json{{{"function", "run"}, {"filename", "index.js"}, {"lineno", 3}, {"colno", 9}, {"in_app", true}},
                  {{"function", "handleClick"}, {"filename", "http://127.0.0.1:5173/app/src/main.tsx"},
                   {"lineno", 12}, {"colno", 34}, {"in_app", true}}}));
  EXPECT_EQ(event["user"], (json{{"id", "install-1"}}));
  EXPECT_EQ(event["tags"], (json{{"surface", "webview"}}));
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["platform"], "javascript");
  EXPECT_EQ(event["release"], "palvenor-app@0.1.1");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  // These keys must be absent altogether, not merely empty.
  for (const char* gone : {"server_name", "request", "extra", "modules", "breadcrumbs"}) {
    EXPECT_FALSE(event.contains(gone)) << gone;
  }
  EXPECT_EQ(events[1]["exception"]["values"][0]["value"], "switched on");
  const auto auth = crash.requests()[0].header("X-Sentry-Auth");
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->find("sentry_key=publickey"), std::string::npos);
  client.reset();
}

TEST_F(TelemetryCommands, ACrashOfTheLastRunIsSentAtTheNextStart) {
  auto service = testkit::CrashStandIn::start();
  ASSERT_TRUE(service) << service.error();
  // Consent has to be on file beforehand, since this test starts no shell that could set it.
  ASSERT_TRUE(testkit::write_file(data.path() / "telemetry.json",
                                  R"({"crash_reports": true, "usage": false, "install_id": "install-2"})"));
  const auto spool = data.path() / "crash-reports";
  std::filesystem::create_directories(spool);
  // Written before the client starts, because it is the start that picks up the spool. Signal 11
  // is SIGSEGV on Linux, the type expected below.
  ASSERT_TRUE(testkit::write_file(spool / "crash-77.spool",
                                  "gw-telemetry spool 1\nkind=signal\nsignal=11\ncode=1\ntime=1700000000\n"));
  auto client = start_telemetry_with(service.value()->dsn());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(service.value()->wait_for_events(1, 10s));
  const json event = service.value()->events()[0];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(event["user"], (json{{"id", "install-2"}}));
  // The spool file is removed once its crash is reported, so a later start does not find it again.
  EXPECT_FALSE(std::filesystem::exists(spool / "crash-77.spool"));
  client.reset();
}

TEST_F(TelemetryCommands, NoClientWithoutAnEndpoint) {
  EXPECT_EQ(start_telemetry_with(" \t"), nullptr);
  // Loading the settings would have created the file, so its absence shows that a blank endpoint
  // is turned down before any load.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "telemetry.json")) << "no file access";
  EXPECT_FALSE(gw_telemetry::crash_reporter_on_flag().load());
  // Holds only for a build configured without an endpoint.
  EXPECT_EQ(start_telemetry(), nullptr) << "this build names no endpoint";
}

}  // namespace
}  // namespace palv::telemetry
