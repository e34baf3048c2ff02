/*
 * Sets down how parse_json and the dump functions behave at their edges: which texts are accepted,
 * which error code and byte offset a refused text gets, and which bytes a value is written as.
 * Most tests walk a table of cases under SCOPED_TRACE, so a failure names its row. The reading
 * tests also turn the strict options off one at a time, and the last test sends one frame through
 * both directions.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace palv {
namespace {

using nlohmann::json;

enum class Kind { unsigned_int, signed_int, floating, other };

Kind kind_of(const json& v) {
  // Has to come first: nlohmann's is_number_integer is true for unsigned numbers too, so the other
  // order would never report unsigned_int.
  if (v.is_number_unsigned()) return Kind::unsigned_int;
  if (v.is_number_integer()) return Kind::signed_int;
  if (v.is_number_float()) return Kind::floating;
  return Kind::other;
}

TEST(JsonRead, NumberClasses) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // The pairs sit on the limits of the 64-bit types: 2^64 - 1 is still an integer, 2^64 becomes a
  // double, and so does the number just below -2^63. A fraction or an exponent makes a double even
  // of a whole value such as 1e2.
  const Case cases[] = {
      {"0", Kind::unsigned_int},
      {"18446744073709551615", Kind::unsigned_int},
      {"18446744073709551616", Kind::floating},
      {"-1", Kind::signed_int},
      {"-9223372036854775808", Kind::signed_int},
      {"-9223372036854775809", Kind::floating},
      {"-0", Kind::floating},
      {"1.0", Kind::floating},
      {"1e2", Kind::floating},
      {"1E+2", Kind::floating},
      {"-0.0", Kind::floating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(kind_of(*v), c.kind);
  }
}

TEST(JsonRead, IntegerValuesAndNegativeZero) {
  // A double cannot hold this value, so an exact match shows that it was never converted to one on
  // the way.
  EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // "-0" is the double negative zero, not the integer 0, and is written back as such.
  auto zero = parse_json("-0");
  ASSERT_TRUE(zero.ok());
  // The sign bit is read because -0.0 == 0.0 is true and a plain comparison would miss the
  // difference.
  EXPECT_TRUE(std::signbit(zero->get<double>()));
  EXPECT_EQ(dump_json(*zero), "-0.0");
  // A frame's id written as 5.0 is not the integer 5.
  auto frame = parse_json(R"({"id":5.0})");
  ASSERT_TRUE(frame.ok());
  EXPECT_FALSE((*frame)["id"].is_number_integer());
}

TEST(JsonRead, Refusals) {
  struct Case {
    std::string name;
    // A std::string, so that the rows with a NUL can give their length; built from the bare
    // literal they would end at the NUL.
    std::string text;
    JsonErrorCode code;
    // Counted in bytes from 0; an error at the end of the text has the text's length as its
    // offset.
    std::size_t offset;
  };
  // A duplicate key is reported at its closing quote, byte 9 in the first row. Bad UTF-8 is
  // reported at the byte where the sequence can no longer be valid: C0 itself at 1, but after E0
  // the second byte, at 2.
  const Case cases[] = {
      {"duplicate key", R"({"a":1,"a":2})", JsonErrorCode::duplicate_key, 9},
      {"nested duplicate", R"({"x":{"b":1,"b":[]}})", JsonErrorCode::duplicate_key, 14},
      {"byte-order mark", "\xEF\xBB\xBF{}", JsonErrorCode::byte_order_mark, 0},
      {"trailing word", "{} x", JsonErrorCode::trailing_text, 3},
      {"second value", "{}{}", JsonErrorCode::trailing_text, 2},
      {"trailing after number", "12 3", JsonErrorCode::trailing_text, 3},
      {"invalid byte in string", "[\"a\xFF\"]", JsonErrorCode::invalid_utf8, 3},
      {"invalid byte in key", "{\"\xC3\":1}", JsonErrorCode::invalid_utf8, 3},
      {"overlong slash", "\"\xC0\xAF\"", JsonErrorCode::invalid_utf8, 1},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", JsonErrorCode::invalid_utf8, 2},
      {"encoded surrogate", "\"\xED\xA0\x80\"", JsonErrorCode::invalid_utf8, 2},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", JsonErrorCode::invalid_utf8, 2},
      {"lone high surrogate escape", R"("\ud800")", JsonErrorCode::syntax, 7},
      {"lone low surrogate escape", R"("\udc00x")", JsonErrorCode::syntax, 6},
      {"empty text", "", JsonErrorCode::syntax, 0},
      {"white space only", " \n ", JsonErrorCode::syntax, 3},
      {"unterminated", R"({"a":)", JsonErrorCode::syntax, 5},
      {"single quotes", "{'a':1}", JsonErrorCode::syntax, 1},
      {"number overflow", "1e400", JsonErrorCode::number_overflow, 4},
      {"non-breaking space around", "\xC2\xA0{}", JsonErrorCode::syntax, 0},
      // The parser underneath stops at a raw NUL as if the text ended there.
      {"NUL then garbage", std::string("{\"a\":1}\0garbage", 15), JsonErrorCode::trailing_text, 7},
      {"NUL then a second value", std::string("null\0{\"user\":1}", 15), JsonErrorCode::trailing_text, 4},
      {"NUL after white space", std::string("{} \0", 4), JsonErrorCode::trailing_text, 3},
      {"NUL before the value", std::string("\0{}", 3), JsonErrorCode::syntax, 0},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), JsonErrorCode::syntax, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_json(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().code, c.code) << v.error().text();
    EXPECT_EQ(v.error().offset, c.offset) << v.error().text();
  }
}

TEST(JsonRead, ErrorTextNamesPlaceAndKeyButNeverQuotesValues) {
  auto dup = parse_json("{\n  \"a\": 1,\n  \"a\": 2\n}");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().key, "a");
  EXPECT_EQ(dup.error().line, 3u);
  // Lines and columns count from 1. After two spaces the second key's quotes are in columns 3 and
  // 5, and the closing one is reported.
  EXPECT_EQ(dup.error().column, 5u);
  EXPECT_EQ(dup.error().text(), "duplicate key \"a\" at line 3 column 5");

  // A broken file holding a token must not put the token into the logged error text.
  auto secret = parse_json("{\"token\":\"s3cr3t-value\x01\"}");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().code, JsonErrorCode::syntax);
  // The control byte comes right after the secret, and nlohmann's own messages quote the text last
  // read, so passing such a message on would show it.
  EXPECT_EQ(secret.error().text().find("s3cr3t"), std::string::npos) << secret.error().text();
  EXPECT_FALSE(secret.error().message.empty());
}

TEST(JsonRead, AcceptedEdges) {
  struct Case {
    std::string name;
    std::string text;
    json expected;
  };
  // Duplicates are judged within one object, so siblings may share a key. The escaped pair becomes
  // one character of four UTF-8 bytes, and a NUL is fine as an escape though not as a raw byte.
  const Case cases[] = {
      {"JSON white space after the value", "{\"a\":1} \t\r\n", json{{"a", 1}}},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])",
       json::array({json{{"a", 1}}, json{{"a", 2}}})},
      {"surrogate pair escape", R"("\ud83d\ude00")", json("\xF0\x9F\x98\x80")},
      {"raw UTF-8", "\"\xC3\xA9\xE2\x98\x83\"", json("\xC3\xA9\xE2\x98\x83")},
      {"escaped NUL", R"("a\u0000b")", json(std::string("a\0b", 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(*v, c.expected);
  }
}

TEST(JsonRead, OptionsTurnEachRefusalOff) {
  auto dup = parse_json(R"({"a":1,"a":2})", {.refuse_duplicate_keys = false});
  ASSERT_TRUE(dup.ok());
  // With the check off the later value replaces the earlier one.
  EXPECT_EQ(*dup, (json{{"a", 2}}));

  auto bom = parse_json("\xEF\xBB\xBF{\"a\":1}", {.refuse_byte_order_mark = false});
  ASSERT_TRUE(bom.ok());
  EXPECT_EQ(*bom, (json{{"a", 1}}));
  // Offsets still count from the first byte of the text, mark included.
  auto bom_bad = parse_json("\xEF\xBB\xBF{x", {.refuse_byte_order_mark = false});
  ASSERT_FALSE(bom_bad.ok());
  // The mark takes bytes 0 to 2 and the brace byte 3, so the stray x is at 4.
  EXPECT_EQ(bom_bad.error().offset, 4u);

  auto lossy = parse_json("{\"k\xFF\":\"\xC0\xAF\"}", {.refuse_invalid_utf8 = false});
  ASSERT_TRUE(lossy.ok()) << lossy.error().text();
  // Each bad byte is replaced by its own U+FFFD, so C0 AF turns into two of them.
  EXPECT_EQ(*lossy, (json{{"k\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));

  auto trailing = parse_json("{\"a\":1} junk", {.refuse_trailing_text = false});
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(*trailing, (json{{"a", 1}}));
}

TEST(JsonRead, DepthCap) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 128 is the default limit and is itself allowed.
  EXPECT_TRUE(parse_json(nested(128)).ok());
  auto deep = parse_json(nested(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().code, JsonErrorCode::too_deep);
  // The bracket that opens level 129 is refused, and counting from 0 it is byte 128.
  EXPECT_EQ(deep.error().offset, 128u);

  // The object and the array make two levels; the number inside adds none.
  EXPECT_TRUE(parse_json(R"({"a":[1]})", {.max_depth = 2}).ok());
  // The innermost object is empty but still counts as the third level.
  auto objects = parse_json(R"({"a":{"b":{}}})", {.max_depth = 2});
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error().code, JsonErrorCode::too_deep);
  // Far beyond the cap: refused without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).ok());
}

TEST(JsonWrite, CompactSortsKeysByByteValue) {
  json v = {{"z", 1}, {"Z", 2}, {"\x7F", 3}, {"\xC3\xA9", 4}, {"a", {{"b", 1}, {"a", 2}}}};
  // Bytes compare as unsigned: Z is 5A, a is 61, z is 7A, then 7F, and C3 comes last. Compared as
  // signed chars it would come first.
  EXPECT_EQ(dump_json(v), "{\"Z\":2,\"a\":{\"a\":2,\"b\":1},\"z\":1,\"\x7F\":3,\"\xC3\xA9\":4}");
  // A request frame reads id, method, params in that order, whatever order it was built in.
  json frame;
  frame["params"] = {{"protocol", 1}, {"client_version", "0.1.1"}};
  frame["method"] = "hello";
  frame["id"] = std::uint64_t{1};
  // The order follows from sorting alone, since id, method and params are already alphabetical;
  // the keys inside params are sorted too.
  EXPECT_EQ(dump_json(frame),
            R"({"id":1,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})");
}

TEST(JsonWrite, StringsAndNumbers) {
  struct Case {
    std::string name;
    json value;
    std::string expected;
  };
  // Writing does not fail on invalid UTF-8 but puts U+FFFD in its place, in keys as well. The
  // literals are split after \xFF because a following b would be read as part of the escape. 1.0
  // keeps its fraction so that it is read back as a double.
  const Case cases[] = {
      {"non-ASCII as UTF-8", json("\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80"),
       "\"\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80\""},
      {"control characters escaped", json("a\nb\x01\t\"\\"), R"("a\nb\u0001\t\"\\")"},
      {"invalid UTF-8 replaced",
       json("a\xFF"
            "b"),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"invalid UTF-8 in a key replaced", json{{"k\xC3", 1}}, "{\"k\xEF\xBF\xBD\":1}"},
      {"largest unsigned", json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"smallest signed", json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"double keeps its fraction", json(1.0), "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(c.value), c.expected);
  }
}

TEST(JsonWrite, OrderedRecordsAndPrettyForm) {
  // ordered_json keeps the order of insertion, so token stays ahead of checked_at_ms, where plain
  // json would sort them.
  nlohmann::ordered_json record;
  record["token"] = "t";
  record["user"] = {{"id", "u"}, {"name", "N"}};
  record["checked_at_ms"] = nullptr;
  record["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(dump_json(record),
            R"({"token":"t","user":{"id":"u","name":"N"},"checked_at_ms":null,"empty":{}})");
  // Two spaces per level, empty containers kept on one line, and no line break at the end.
  EXPECT_EQ(dump_json_pretty(record),
            "{\n"
            "  \"token\": \"t\",\n"
            "  \"user\": {\n"
            "    \"id\": \"u\",\n"
            "    \"name\": \"N\"\n"
            "  },\n"
            "  \"checked_at_ms\": null,\n"
            "  \"empty\": {}\n"
            "}");
  // The pretty form sorts a plain json by key as well, so "a" comes first although "b" was given
  // first.
  EXPECT_EQ(dump_json_pretty(json{{"b", json::array({1})}, {"a", json::array()}}),
            "{\n  \"a\": [],\n  \"b\": [\n    1\n  ]\n}");
  EXPECT_EQ(dump_json_pretty(json{{"k", "\xC3\xA9\xFF"}}),
            "{\n  \"k\": \"\xC3\xA9\xEF\xBF\xBD\"\n}");
}

TEST(JsonRoundTrip, FrameIsRewrittenCanonically) {
  const std::string line =
      R"({"params":{"seq":41,"subscription_id":"s1","payload":{"type":"x","text":"h\u00e9"}},)"
      R"("method":"event"})";
  auto v = parse_json(line);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(dump_json(*v),
            "{\"method\":\"event\",\"params\":{\"payload\":{\"text\":\"h\xC3\xA9\",\"type\":\"x\"},"
            "\"seq\":41,\"subscription_id\":\"s1\"}}");
}

}  // namespace
}  // namespace palv
