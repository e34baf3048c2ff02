// The scrubber: every rule of the word, text and frame-file-name scrubbing in one table, the
// context rules, and the fields of a whole event.
#include <gtest/gtest.h>

#include "gw-telemetry/scrub.hpp"

namespace gw_telemetry {
namespace {

using nlohmann::json;

enum class Kind { word, text, filename };

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Scrub, EveryRuleInOneTable) {
  const ScrubContext ctx = scrub_context_from("/home/alice", "devbox.corp.example");
  const ScrubContext short_names = scrub_context_from("/home/al", "ab.example");
  const ScrubContext none{};
  struct Case {
    const char* name;
    Kind kind;
    const ScrubContext* context;
    std::string input;
    std::string expected;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {"empty word", Kind::word, &ctx, "", ""},
      {"url", Kind::word, &ctx, "https://example.com/x", "<url>"},
      {"url in any case", Kind::word, &ctx, "HTTP://A", "<url>"},
      {"url before path and email", Kind::word, &ctx, "a/b://c@d.e", "<url>"},
      {"tilde", Kind::word, &ctx, "~", "<path>"},
      {"tilde path", Kind::word, &ctx, "~/notes", "<path>"},
      {"short backslash", Kind::word, &ctx, "a\\b", "<path>"},
      {"lone backslash", Kind::word, &ctx, "\\", "<path>"},
      {"three bytes with a slash", Kind::word, &ctx, "n/a", "n/a"},
      {"four bytes with a slash", Kind::word, &ctx, "a/bc", "<path>"},
      {"path before user", Kind::word, &ctx, "/srv/alice/x", "<path>"},
      {"email", Kind::word, &ctx, "bob@example.com", "<email>"},
      {"at sign first", Kind::word, &ctx, "@scope.pkg", "@scope.pkg"},
      {"no dot after the at sign", Kind::word, &ctx, "bob@localhost", "bob@localhost"},
      {"assignment", Kind::word, &ctx, "BUILD_DIR=out", "BUILD_DIR=<redacted>"},
      {"lower-case key", Kind::word, &ctx, "build_dir=out", "build_dir=out"},
      {"no key", Kind::word, &ctx, "=out", "=out"},
      {"first equals sign", Kind::word, &ctx, "A=B=C", "A=<redacted>"},
      {"ip", Kind::word, &ctx, "10.0.0.7", "<ip>"},
      {"ip with port", Kind::word, &ctx, "10.0.0.7:8080", "<ip>"},
      {"ip with final dot", Kind::word, &ctx, "10.0.0.7.", "<ip>"},
      {"pieces over 255", Kind::word, &ctx, "999.999.999.999", "<ip>"},
      {"three pieces", Kind::word, &ctx, "1.2.3", "1.2.3"},
      {"five pieces", Kind::word, &ctx, "1.2.3.4.5", "1.2.3.4.5"},
      {"four-digit piece", Kind::word, &ctx, "1.2.3.1000", "1.2.3.1000"},
      {"ipv6 untouched", Kind::word, &ctx, "fe80::1", "fe80::1"},
      {"lan", Kind::word, &ctx, "printer.lan", "<host>"},
      {"local in any case", Kind::word, &ctx, "NAS.Local", "<host>"},
      {"palv with port", Kind::word, &ctx, "box.palv:22", "<host>"},
      {"internal with final dot", Kind::word, &ctx, "db.internal.", "<host>"},
      {"own host upper case", Kind::word, &ctx, "DEVBOX", "<host>"},
      {"own host inside a word", Kind::word, &ctx, "devbox-2", "<host>"},
      {"user upper case", Kind::word, &ctx, "ALICE", "<user>"},
      {"user inside a word", Kind::word, &ctx, "alice_x", "<user>"},
      {"unchanged", Kind::word, &ctx, "plain", "plain"},
      {"host of two letters never applies", Kind::word, &short_names, "ab", "ab"},
      {"user of two letters never applies", Kind::word, &short_names, "al", "al"},
      {"no context", Kind::word, &none, "alice", "alice"},

      {"home then backslash is a path", Kind::text, &ctx, "failed to open /home/alice\\notes.txt",
       "failed to open <path>"},
      {"home at a word's end", Kind::text, &ctx, "in /home/alice now", "in <path> now"},
      {"home inside a longer word", Kind::text, &ctx, "/home/alicexyz", "<path>"},
      {"separators stay", Kind::text, &ctx, "error (/x/y/z.js), then", "error (<path>), then"},
      {"quoted assignment", Kind::text, &ctx, "key=\"BUILD_DIR=out\"", "key=\"BUILD_DIR=<redacted>\""},
      {"every separator", Kind::text, &ctx, "\"a@b.c'[10.0.0.1]{x.lan}<DEVBOX>`ALICE`;,",
       "\"<email>'[<ip>]{<host>}<<host>>`<user>`;,"},
      {"colon and equals sign are no separators", Kind::text, &ctx, "x:10.0.0.1", "x:10.0.0.1"},
      {"unicode white space", Kind::text, &ctx, "a\xC2\xA0" "bob@x.io\xE3\x80\x80z", "a\xC2\xA0<email>\xE3\x80\x80z"},
      {"line breaks and tabs", Kind::text, &ctx, "a\n10.0.0.1\tb", "a\n<ip>\tb"},
      {"empty text", Kind::text, &ctx, "", ""},
      {"500 characters are cut to 400", Kind::text, &ctx, repeat("a", 500), repeat("a", 400) + ellipsis},
      {"exactly 400 stay", Kind::text, &ctx, repeat("a", 400), repeat("a", 400)},
      {"the cut counts characters", Kind::text, &ctx, repeat(e_acute, 400), repeat(e_acute, 400)},
      {"the cut never splits one", Kind::text, &ctx, repeat(e_acute, 401), repeat(e_acute, 400) + ellipsis},
      {"invalid UTF-8 is repaired", Kind::text, &ctx, "a\xFF" "b", "a\xEF\xBF\xBD" "b"},

      {"windows path under src", Kind::filename, &ctx, "C:\\work\\app\\src\\main.js", "app/src/main.js"},
      {"src first", Kind::filename, &ctx, "src/lib.js", "lib.js"},
      {"no src", Kind::filename, &ctx, "/assets/index.js", "index.js"},
      {"last src wins", Kind::filename, &ctx, "a/src/b/src/c.js", "b/src/c.js"},
      {"lone slash", Kind::filename, &ctx, "/", ""},
      {"Src is not src", Kind::filename, &ctx, "/a/Src/x.js", "x.js"},
      {"file url", Kind::filename, &ctx, "file:///C:/w/app/src/x.js", "app/src/x.js"},
      {"query and fragment go", Kind::filename, &ctx, "https://app.example/assets/x.js?v=1#f",
       "https://app.example/assets/x.js"},
      {"fragment alone goes", Kind::filename, &ctx, "http://h/x.js#l", "http://h/x.js"},
      {"url without a path", Kind::filename, &ctx, "https://h?q", "https://h"},
      {"fs path reduced", Kind::filename, &ctx, "http://localhost:5173/@fs/home/alice/app/src/main.tsx?t=1",
       "http://localhost:5173/app/src/main.tsx"},
      {"FILE is not file", Kind::filename, &ctx, "FILE:///a/b.js", "FILE:///a/b.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.kind) {
      case Kind::word: EXPECT_EQ(scrub_text(c.input, *c.context), c.expected); break;
      case Kind::text: EXPECT_EQ(scrub_free_text(c.input, *c.context), c.expected); break;
      case Kind::filename: EXPECT_EQ(scrub_frame_filename(c.input), c.expected); break;
    }
  }
  EXPECT_EQ(redact_key_value("K"), "K=<redacted>");
}

TEST(Scrub, ContextFromHomeAndHostName) {
  struct Case {
    std::optional<std::string_view> home;
    std::optional<std::string_view> host;
    ScrubContext expected;
  };
  const Case cases[] = {
      {"/home/alice///", "devbox.corp", {"/home/alice", "alice", "devbox"}},
      {"C:\\Users\\bob\\", "pc", {"C:\\Users\\bob", "bob", std::nullopt}},
      {"/", "", {}},
      {"/x", "abc", {"/x", std::nullopt, "abc"}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home.value_or("<none>")));
    EXPECT_EQ(scrub_context_from(c.home, c.host), c.expected);
  }
}

TEST(Scrub, EventKeepsOnlyWhatNamesNobody) {
  const ScrubContext ctx = scrub_context_from("/home/alice", "devbox");
  const json frame_in = {{"filename", "/home/alice/app/src/a.js"}, {"abs_path", "/home/alice/app/src/a.js"},
                         {"package", "p"}, {"context_line", "secret()"}, {"pre_context", {"x"}},
                         {"post_context", {"y"}}, {"vars", {{"v", 1}}}, {"function", "f"},
                         {"symbol", "s"}, {"module", "m"}, {"lineno", 1}, {"colno", 2},
                         {"in_app", true}, {"instruction_addr", "0x1"}};
  const json frame_out = {{"filename", "app/src/a.js"}, {"function", "f"}, {"symbol", "s"},
                          {"module", "m"}, {"lineno", 1}, {"colno", 2}, {"in_app", true},
                          {"instruction_addr", "0x1"}};
  const json trace_in = {{"frames", {frame_in}}, {"registers", {{"rip", "0x1"}}}, {"frames_omitted", {1, 2}}};
  const json trace_out = {{"frames", {frame_out}}, {"frames_omitted", {1, 2}}};
  json event = {
      {"event_id", "e1"}, {"level", "error"}, {"fingerprint", {"x"}}, {"logger", "l"},
      {"platform", "native"}, {"timestamp", 1.5}, {"release", "r"}, {"dist", "d"},
      {"environment", "production"}, {"sdk", {{"name", "n"}}},
      {"server_name", "devbox"}, {"request", {{"url", "http://x"}}},
      {"user", {{"id", "old"}, {"email", "a@b.c"}, {"ip_address", "1.2.3.4"}}},
      {"extra", {{"k", "v"}}}, {"modules", {{"m", "1"}}}, {"breadcrumbs", {{"values", json::array()}}},
      {"template", {{"filename", "t"}}}, {"debug_meta", {{"images", json::array()}}},
      {"tags", {{"surface", "webview"}, {"host", "devbox"}, {"x", "y"}}},
      {"culprit", "in /home/alice/x"}, {"transaction", "GET 10.0.0.1"}, {"message", "mail a@b.io"},
      {"logentry", {{"message", "user alice"}, {"params", {"p"}}}},
      {"exception", {{"values", {{{"type", "E"}, {"value", "at devbox"}, {"module", "mod"},
                                  {"thread_id", 3}, {"stacktrace", trace_in}, {"raw_stacktrace", trace_in},
                                  {"mechanism", {{"type", "t"}, {"handled", false},
                                                 {"data", {{"k", "v"}}}, {"description", "see ~/x"}}}}}}}},
      {"threads", {{"values", {{{"id", 1}, {"name", "alice-thread"}, {"crashed", true},
                                {"current", false}, {"stacktrace", trace_in}}}}}},
      {"stacktrace", trace_in},
      {"contexts", {{"device", {{"type", "device"}, {"name", "devbox"}, {"timezone", "CET"},
                                {"boot_time", "t"}, {"model", "m1"}, {"arch", "x86_64"}, {"extra", 1}}},
                    {"os", {{"type", "os"}, {"name", "Linux"}, {"hostname", "devbox"}}},
                    {"runtime", {{"type", "runtime"}, {"name", "r"}, {"x", 1}}},
                    {"app", {{"type", "app"}, {"device_app_hash", "h"}, {"app_name", "a"}, {"y", 2}}},
                    {std::string(toolchain_context_key), {{"name", "gcc"}, {"version", "12"}}},
                    {"other", {{"name", "x"}}},
                    {"trace", {{"type", "trace"}, {"trace_id", "t"}}},
                    {"my_browser", {{"type", "browser"}, {"name", "b"}}},
                    {"gpu", {{"type", "gpu"}}}, {"otel", {{"type", "otel"}}},
                    {"response", {{"type", "response"}}}}},
      {"unknown_field", "gone"},
  };
  const json expected = {
      {"event_id", "e1"}, {"level", "error"}, {"fingerprint", {"x"}}, {"logger", "l"},
      {"platform", "native"}, {"timestamp", 1.5}, {"release", "r"}, {"dist", "d"},
      {"environment", "production"}, {"sdk", {{"name", "n"}}},
      {"user", {{"id", "install-1"}}},
      {"tags", {{"surface", "webview"}}},
      {"culprit", "in <path>"}, {"transaction", "GET <ip>"}, {"message", "mail <email>"},
      {"logentry", {{"message", "user <user>"}}},
      {"exception", {{"values", {{{"type", "E"}, {"value", "at <host>"}, {"module", "mod"},
                                  {"thread_id", 3}, {"stacktrace", trace_out}, {"raw_stacktrace", trace_out},
                                  {"mechanism", {{"type", "t"}, {"handled", false},
                                                 {"description", "see <path>"}}}}}}}},
      {"threads", {{"values", {{{"id", 1}, {"crashed", true}, {"current", false},
                                {"stacktrace", trace_out}}}}}},
      {"stacktrace", trace_out},
      {"contexts", {{"device", {{"type", "device"}, {"model", "m1"}, {"arch", "x86_64"}}},
                    {"os", {{"type", "os"}, {"name", "Linux"}}},
                    {"runtime", {{"type", "runtime"}, {"name", "r"}}},
                    {"app", {{"type", "app"}, {"app_name", "a"}}},
                    {std::string(toolchain_context_key), {{"name", "gcc"}, {"version", "12"}}}}},
  };
  EXPECT_EQ(scrub_event(event, ctx, std::string("install-1")), expected);

  // Without an install id the user goes; without the surface tag there are no tags.
  event["tags"] = {{"x", "y"}};
  const json bare = scrub_event(event, ctx, std::nullopt);
  EXPECT_FALSE(bare.contains("user"));
  EXPECT_FALSE(bare.contains("tags"));
}

}  // namespace
}  // namespace gw_telemetry
