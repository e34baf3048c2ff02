// Page error reports: the stack-line parser as a table, and the event a report becomes.
#include <gtest/gtest.h>

#include "telemetry/page_errors.hpp"

namespace palv::telemetry {
namespace {

using nlohmann::json;

TEST(StackLine, ParserTable) {
  struct Case {
    std::string line;
    std::optional<JsFrame> expected;
  };
  const std::string long_name(130, 'f');
  const Case cases[] = {
      {"at handleClick (/assets/index.js:12:345)", JsFrame{"handleClick", "/assets/index.js", 12, 345}},
      {"    at handleClick (/assets/index.js:12:345)  ", JsFrame{"handleClick", "/assets/index.js", 12, 345}},
      {"at /assets/index.js:3:9", JsFrame{std::nullopt, "/assets/index.js", 3, 9}},
      {"at foo (native)", std::nullopt},
      {"at foo (<anonymous>)", std::nullopt},
      {"at async Promise.all (index 0)", std::nullopt},
      {"render@/assets/index.js:7:1", JsFrame{"render", "/assets/index.js", 7, 1}},
      {"@/assets/index.js:7:1", JsFrame{std::nullopt, "/assets/index.js", 7, 1}},
      {"at  (/a.js:1:2)", JsFrame{"", "/a.js", 1, 2}},
      {"at f (/a.js:1:2))", JsFrame{"f", "/a.js", 1, 2}},
      {"f@/a.js:1:2)", std::nullopt},
      {"at f (C:\\app\\x.js:4:5)", JsFrame{"f", "C:\\app\\x.js", 4, 5}},
      {"at f (http://h:8080/x.js:4:5)", JsFrame{"f", "http://h:8080/x.js", 4, 5}},
      {"at f (:4:5)", JsFrame{"f", "", 4, 5}},
      {"f@/a.js:+12:3", JsFrame{"f", "/a.js", 12, 3}},
      {"f@/a.js:-12:3", std::nullopt},
      {"f@/a.js:1e3:3", std::nullopt},
      {"f@/a.js:+:3", std::nullopt},
      {"f@/a.js:12: 3", std::nullopt},
      {"f@/a.js:18446744073709551615:1", JsFrame{"f", "/a.js", UINT64_MAX, 1}},
      {"f@/a.js:18446744073709551616:1", std::nullopt},
      {"f@/a.js:12", std::nullopt},
      {"TypeError: x is undefined", std::nullopt},
      {"", std::nullopt},
      {"at", std::nullopt},
      {"AT f (/a.js:1:2)", std::nullopt},
      {"at " + long_name + " (/a.js:1:2)", JsFrame{std::string(120, 'f'), "/a.js", 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_js_stack_line(c.line), c.expected);
  }
}

TEST(PageErrorEvent, FramesOldestFirstFromTheFirstFiftyLines) {
  std::string stack;
  for (int i = 0; i < 60; ++i) stack += "at f" + std::to_string(i) + " (/a.js:" + std::to_string(i + 1) + ":1)\r\n";
  auto frames_of = [](const json& event) {
    return event["exception"]["values"][0]["stacktrace"]["frames"];
  };
  const json event = webview_error_event("TypeError", "boom", stack, true);
  const json frames = frames_of(event);
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(frames.front()["function"], "f49") << "the deepest line looked at comes first";
  EXPECT_EQ(frames.back(), (json{{"function", "f0"}, {"filename", "/a.js"}, {"lineno", 1},
                                 {"colno", 1}, {"in_app", true}}));
  EXPECT_EQ(frames_of(webview_error_event("E", "m", "TypeError: boom\n" + stack, true)).size(), 49u);

  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["platform"], "javascript");
  EXPECT_EQ(event["tags"], (json{{"surface", "webview"}}));
  EXPECT_EQ(event["exception"]["values"].size(), 1u);
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"], (json{{"type", "webview"}, {"handled", true}}));
}

TEST(PageErrorEvent, TypeValueAndMechanismWithoutFrames) {
  const std::string long_name(100, 'N');
  struct Case {
    const char* name;
    std::string error_name;
    std::optional<std::string> stack;
    bool handled;
    std::string type;
  };
  const Case cases[] = {
      {"empty name", "", std::nullopt, false, "Error"},
      {"long name", long_name, "no frame here\n\n", true, std::string(80, 'N')},
      {"name kept", "RangeError", "", false, "RangeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json exception = webview_error_event(c.error_name, "a message " + std::string(500, 'm'), c.stack,
                                               c.handled)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.type);
    EXPECT_EQ(exception["value"], "a message " + std::string(500, 'm')) << "the message is whole";
    EXPECT_EQ(exception["mechanism"], (json{{"type", "webview"}, {"handled", c.handled}}));
    EXPECT_FALSE(exception.contains("stacktrace"));
  }
}

}  // namespace
}  // namespace palv::telemetry
