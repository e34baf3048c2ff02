// telemetry.json: reading, the defaults, what a damaged or unreadable file still gives, and the
// status the build settings shape.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/json.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/settings.hpp"

namespace palv::telemetry {
namespace {

using nlohmann::json;

// Checks how telemetry settings are read from telemetry.json, written back, and turned into the
// status the page sees. The file tests give each case a fresh data folder through
// GW_CLIENT_DATA_DIR and reset the module's state before loading, because loaded settings are
// cached for the process. A load can also write: it may fill in an install id and rewrite the
// file, so the tests look at the file afterwards as well as at the result. The status test touches
// no file and passes settings and build values straight to telemetry_status_of.
bool is_uuid_v4(const std::string& id) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

TEST(TelemetryFile, LoadFromWhatTheFolderHolds) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    bool crash_reports;
    bool usage;
    std::optional<std::string> id;    // nothing: a new one
    // True when the load must leave the file as the rendering of what it returned; false when the
    // bytes must stay as written, unknown keys included. A case without a file needs true, since
    // the false branch below dereferences `file`.
    bool rewritten;
  };
  // A missing crash_reports is on in a whole object ("only usage") but off in damaged text: the
  // unclosed 40,000-blank case yields usage true and crash reports false. Of two contradicting
  // values the off one wins. Past the size limit nothing is taken from the file, so its
  // crash_reports true comes back as false.
  const Case cases[] = {
      {"no file", std::nullopt, true, false, std::nullopt, true},
      {"only usage", R"({"usage": true})", true, true, std::nullopt, true},
      {"empty id", R"({"crash_reports": false, "usage": true, "install_id": ""})", false, true, std::nullopt, true},
      {"no id", R"({"crash_reports": false})", false, false, std::nullopt, true},
      {"extra keys and an id", R"({"crash_reports": false, "usage": true, "install_id": "keep", "x": 1})",
       false, true, "keep", false},
      // Damaged files: what can be read stays, a consent that cannot be read is off.
      {"usage null keeps the choice", R"({"crash_reports": false, "usage": null, "install_id": "id-1"})",
       false, false, "id-1", true},
      {"usage null, crash reports on", R"({"crash_reports": true, "usage": null})", true, false, std::nullopt, true},
      {"cut off", R"({"crash_reports": false, "usage": tr)", false, false, std::nullopt, true},
      {"twice, once off", R"({"crash_reports": true, "crash_reports": false, "usage": true})", false, true,
       std::nullopt, true},
      {"text after the object", R"({"crash_reports": true, "usage": true, "install_id": "i"} x)", true, true, "i",
       true},
      {"not JSON", "garbage", false, false, std::nullopt, true},
      {"wrong type", R"({"crash_reports": "no"})", false, false, std::nullopt, true},
      // A backtracking scan recursed once per blank here and overflowed the stack.
      {"a key, 40,000 blanks, a value, no end", "{\"usage\"" + std::string(40000, ' ') + ":true", false, true,
       std::nullopt, true},
      {"40,000 blanks before an id", "{\"install_id\"" + std::string(40000, '\n') + ": \"id-2\"", false, false,
       "id-2", true},
      {"larger than any telemetry file", R"({"crash_reports": true, "x": ")" + std::string(64 * 1024, 'x') + "\"}",
       false, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir data;
    testkit::ScopedEnv env("GW_CLIENT_DATA_DIR", data.path().string());
    // Without this, every case after the first would get the cached settings of the case before
    // it.
    detail::reset_telemetry_for_tests();
    const auto path = data.path() / "telemetry.json";
    if (c.file) {
      ASSERT_TRUE(testkit::write_file(path, *c.file));
    }
    const TelemetrySettings got = load_telemetry_settings();
    EXPECT_EQ(got.crash_reports, c.crash_reports);
    EXPECT_EQ(got.usage, c.usage);
    if (c.id) {
      EXPECT_EQ(got.install_id, *c.id);
    } else {
      EXPECT_TRUE(is_uuid_v4(got.install_id)) << got.install_id;
    }
    const std::string now = testkit::read_file(path);
    // Rendering `got` also proves that a newly made install id was saved, not only returned.
    EXPECT_EQ(now, c.rewritten ? render_telemetry_file(got) : *c.file);
    EXPECT_EQ(load_telemetry_settings(), got) << "the cache answers the second load";
  }
}

TEST(TelemetryFile, TheFileFormat) {
  // The literal pins key order, the two-space indent and the absence of a final newline.
  EXPECT_EQ(render_telemetry_file({.crash_reports = true, .usage = false, .install_id = "x"}),
            "{\n  \"crash_reports\": true,\n  \"usage\": false,\n  \"install_id\": \"x\"\n}");
}

// Nothing waits on what stands there: the page asks on load, on the main thread.
TEST(TelemetryFile, WhatIsNotAReadableFileIsLeftAloneAndCountsAsOff) {
  const std::pair<const char*, void (*)(const std::filesystem::path&)> cases[] = {
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    testkit::TempDir data;
    testkit::ScopedEnv env("GW_CLIENT_DATA_DIR", data.path().string());
    detail::reset_telemetry_for_tests();
    const auto path = data.path() / "telemetry.json";
    make(path);
    // Taken before the load, so that a load which put a regular file in its place would show.
    const auto before = std::filesystem::status(path).type();
    // Nobody writes to the FIFO, so a plain blocking open for reading would hang here instead of
    // failing.
    const TelemetrySettings got = load_telemetry_settings();
    // Unlike a missing file, which turns crash reports on.
    EXPECT_FALSE(got.crash_reports);
    EXPECT_FALSE(got.usage);
    EXPECT_TRUE(is_uuid_v4(got.install_id));
    EXPECT_EQ(std::filesystem::status(path).type(), before);
  }
}

TEST(TelemetryStatus, BuildSettingsShapeIt) {
  const TelemetrySettings settings{.crash_reports = false, .usage = true, .install_id = "id"};
  struct Case {
    TelemetryBuild build;
    bool available;
    json usage_config;
  };
  const json default_config = {{"key", "k"}, {"host", default_analytics_host()}};
  const Case cases[] = {
      {{"", "", "https://a.example"}, false, nullptr},
      {{" \t", "  ", "https://a.example"}, false, nullptr},
      {{"https://k@h.example/1", " k ", " https://a.example/// "}, true,
       {{"key", "k"}, {"host", "https://a.example"}}},
      {{"x", "k", "///"}, true, default_config},
      {{"x", "k", " \n"}, true, default_config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build.analytics_key + "|" + c.build.analytics_host);
    const auto status = telemetry_status_of(settings, c.build);
    EXPECT_EQ(status["crash_reports_available"], c.available);
    // The trip through text gives a plain json value, which compares by key whatever the order of
    // writing.
    EXPECT_EQ(json::parse(dump_json(status["usage_config"])), c.usage_config);
  }
  // Compared as text because key order counts here. The two build settings are independent: crash
  // reports are unavailable, yet the key still yields a usage_config.
  EXPECT_EQ(serialize_telemetry_status(telemetry_status_of(settings, {"", "k", "https://h"})),
            R"({"crash_reports":false,"usage":true,"crash_reports_available":false,)"
            R"("usage_config":{"key":"k","host":"https://h"},"install_id":"id"})");
}

}  // namespace
}  // namespace palv::telemetry
