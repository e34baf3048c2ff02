/*
 * Holds three ways of producing JSON text to the bytes dump_json gives: appending one string,
 * appending a whole value, and cutting the params text out of a received line. The last works on
 * the raw line and may give nothing, which means the parsed value has to be written out instead.
 * Most expectations are computed with dump_json rather than spelled out, so they move with that
 * writer; the params table also pins its texts as literals.
 */
#include "gateway/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/json.hpp"
#include "gateway/frames.hpp"

namespace palv::gateway {
namespace {

using Json = nlohmann::json;

TEST(JsonText, StringsAreWrittenAsTheCompactWriterWritesThem) {
  // The NUL row needs its explicit length of 12: built from the bare literal, the string would end
  // after "nul " and the byte under test would be lost.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      std::string("\b\f\n\r\t\x01\x1f\x7f", 8),
      std::string("nul \0 inside", 12),
      "accents é ü 日本 and an emoji \xF0\x9F\x98\x80",
      "\xC3",                  // a cut-off sequence
      "a\xFF" "b\xC0\xAF" "c",  // bytes that are never UTF-8, an overlong form
      "\xED\xA0\x80",          // an encoded surrogate
  };
  for (const auto& text : texts) {
    // The leading "x" shows that the function appends and keeps what the buffer already holds.
    std::string out = "x";
    append_json_string(out, text);
    // The failure message dumps with the replace handler because the library's default one throws
    // on bytes that are not UTF-8, as in the last three rows.
    EXPECT_EQ(out, "x" + dump_json(Json(text))) << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

TEST(JsonText, ParamsPassOnOnlyWhenTheyAreAlreadyInCompactForm) {
  struct Case {
    const char* line;
    const char* params;  // the text passed on, or nullptr when the value must be written out
  };
  const Case cases[] = {
      // Already compact: the line's own bytes.
      {R"({"method":"event","params":{"a":1,"b":[true,false,null],"c":"x"}})", R"({"a":1,"b":[true,false,null],"c":"x"})"},
      {R"(  {"params":{"seq":4182,"subscription_id":"s"} , "method" : "event"}  )", R"({"seq":4182,"subscription_id":"s"})"},
      {R"({"method":"m","params":null})", "null"},
      {R"({"method":"m","params":-12})", "-12"},
      {R"({"method":"m","params":"a \"q\" \\ \n\t\u0001\u001f é"})", R"("a \"q\" \\ \n\t\u0001\u001f é")"},
      {R"({"method":"m","params":[18446744073709551615,-9223372036854775808,0]})", "[18446744073709551615,-9223372036854775808,0]"},
      {R"({"method":"m","params":{"":1,"A":2,"a":3,"é":4}})", R"({"":1,"A":2,"a":3,"é":4})"},
      {R"({"method":"m","params":{"a":{"z":1},"b":{"a":"}]{["}}})", R"({"a":{"z":1},"b":{"a":"}]{["}})"},
      {R"({"method":"m","params":[],"params2":{}})", "[]"},
      {R"({"params":1,"method":"m","params":[2]})", "[2]"},  // the last of a repeated key, as read
      {R"({"method":"m","params":[1.5,0.1,-0.0,1.0,1e+300,-2.5e-07,1.7976931348623157e+308]})",
       "[1.5,0.1,-0.0,1.0,1e+300,-2.5e-07,1.7976931348623157e+308]"},
      // Not the compact form: written out from the value instead.
      {R"({"method":"m"})", nullptr},
      {R"({"method":"m","params":{"b":1,"a":2}})", nullptr},
      {R"({"method":"m","params":{"a":1,"a":2}})", nullptr},
      {R"({"method":"m","params":{"a": 1}})", nullptr},
      {R"({"method":"m","params":[1, 2]})", nullptr},
      {R"({"method":"m","params":1.50})", nullptr},
      {R"({"method":"m","params":0.10000000000000001})", nullptr},
      {R"({"method":"m","params":1e2})", nullptr},
      {R"({"method":"m","params":1E2})", nullptr},
      {R"({"method":"m","params":1e300})", nullptr},
      {R"({"method":"m","params":1E+300})", nullptr},
      {R"({"method":"m","params":[1.0,2.50]})", nullptr},
      {R"({"method":"m","params":-0})", nullptr},
      {R"({"method":"m","params":18446744073709551616})", nullptr},
      {R"({"method":"m","params":-9223372036854775809})", nullptr},
      {R"({"method":"m","params":"\/"})", nullptr},
      {R"({"method":"m","params":"\u00e9"})", nullptr},
      {R"({"method":"m","params":"\u001F"})", nullptr},
      {R"({"method":"m","params":"\u000a"})", nullptr},
      {R"({"method":"m","params":"\ud83d\ude00"})", nullptr},
      {R"({"method":"m","params":{"\u0061":1}})", nullptr},
      {R"({"method":"m","par\u0061ms":{"a":1},"params":{"b":2}})", nullptr},
      {R"({"method":"m","params":{"a":1},"par\u0061ms":{"b":2}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Every row must be readable JSON, including those expected to give nothing, so a nullptr row
    // cannot pass merely because its line is broken. Repeated keys are allowed here since some
    // rows rely on them.
    auto value = parse_json(c.line, {.refuse_duplicate_keys = false, .max_depth = 512});
    ASSERT_TRUE(value.ok());
    const auto got = compact_params_text(c.line);
    if (c.params == nullptr) {
      // The streamed *got is evaluated only when the expectation fails, that is, when there is a
      // value to print.
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.params);
    // What passes on is what writing the value out gives.
    EXPECT_EQ(*got, dump_json(value.value().value("params", Json())));
  }
}

TEST(JsonText, NestingBeyondTheReadersCapIsWrittenOut) {
  // Deeper than any line the strict reader accepts: left to the writer, never overrun.
  for (const std::size_t depth : {std::size_t{128}, std::size_t{129}, std::size_t{4000}}) {
    // Depth counts the brackets of params alone, "[[]]" being 2; the line's own object adds one
    // more level. 128 is the last depth passed on and 129 the first left out.
    const std::string line = R"({"method":"m","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_EQ(compact_params_text(line).has_value(), depth <= 128) << depth;
  }
}

TEST(JsonText, CompactValuesAreAppendedInPlace) {
  const Json value = Json::parse(R"({"b":[1,-2,3.5,"\u0000x"],"a":{"nested":true}})");
  std::string out = "head:";
  append_compact(out, value);
  EXPECT_EQ(out, "head:" + dump_json(value));
}

TEST(JsonText, EveryKindOfValueIsWrittenAsTheLibraryWritesIt) {
  // The rows sit at the edges of each kind: both ends of the 64-bit integers, the smallest and
  // largest doubles, negative zero, and NaN and the infinities, which the library writes as null.
  // Strings and keys with broken UTF-8, binary values and a discarded value are included because
  // the library has an output for them too.
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.0,
      -0.0,
      1.5,
      1e300,
      -2.5e-300,
      0.1,
      1.0,
      -1e-7,
      5e-324,
      1.7976931348623157e308,
      123456789012345680.0,
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::infinity(),
      "text",
      std::string("a\xFF\"b\x01", 5),
      Json::array(),
      Json::object(),
      Json::array({Json::array(), Json::object(), Json::array({1, "x", nullptr})}),
      Json{{"z", 1}, {"a", Json{{"y", Json::array({0.25, -7})}, {"b", false}}}, {"", "empty key"}},
      Json{{std::string("key\n\xC3", 5), "bad key"}, {"\u00e9", "non-ASCII key"}},
      Json::binary({1, 2, 3}, 7),
      Json::binary({}),
      Json(Json::value_t::discarded),
  };
  for (const Json& value : values) {
    SCOPED_TRACE(dump_json(value));
    std::string out = "head:";
    append_compact(out, value);
    EXPECT_EQ(out, "head:" + dump_json(value));
    // The returning form must agree with the appending one, without the "head:" prefix.
    EXPECT_EQ(to_compact(value), dump_json(value));
  }
}

}  // namespace
}  // namespace palv::gateway
