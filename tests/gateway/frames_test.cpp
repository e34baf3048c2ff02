/*
 * Pins the text of the frames sent to a gateway and the reading of what comes back. Requests
 * become one line of compact JSON with sorted keys, ended by a newline; failure replies are
 * reduced to a code and message or to a sign-in text with a retry flag. The rest covers the
 * helpers for integers, method names, UTF-8 and words.
 */
#include "gateway/frames.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/shipped_gw.hpp"

namespace palv::gateway {
namespace {

TEST(Frames, WrittenFramesAreCompactWithSortedKeys) {
  EXPECT_EQ(hello_frame_line(1), "{\"id\":1,\"method\":\"hello\",\"params\":{\"client_version\":\"0.1.1\",\"protocol\":1}}\n");
  EXPECT_EQ(hello_frame_line(1), request_frame_line(1, "hello", Json{{"protocol", 1}, {"client_version", "0.1.1"}}));
  // Params are written again by the client: nested keys sorted, non-ASCII as is, no spaces.
  Json params = Json::parse(R"({"z":1,"a":{"y":"é","b":[1,{"d":2,"c":3}]},"nl":"a\nb"})");
  // The id is the largest 64-bit unsigned value, so a detour through a signed integer or a double
  // would change its digits.
  EXPECT_EQ(request_frame_line(18446744073709551615ull, "session.list", params),
            "{\"id\":18446744073709551615,\"method\":\"session.list\",\"params\":{\"a\":{\"b\":[1,{\"c\":3,\"d\":2}],"
            "\"y\":\"é\"},\"nl\":\"a\\nb\",\"z\":1}}\n");
  EXPECT_EQ(to_compact(auth_frame(1, std::string("tok"))), R"({"id":1,"method":"auth","params":{"token":"tok"}})");
  EXPECT_EQ(to_compact(auth_frame(2, std::nullopt)), R"({"id":2,"method":"auth","params":{"account":true}})");
}

TEST(Frames, RequestLinesAreWhatTheLibraryWritesForTheSameFrame) {
  struct Case {
    std::uint64_t id;
    std::string method;
    Json params;
  };
  // These inputs are where text put together by hand could differ from the library's: a null
  // params, quotes and a control character to escape, negative zero, and an empty method. The byte
  // 0xFF is not valid UTF-8, which the library's default dump refuses with an exception.
  const Case cases[] = {
      {0, "session.list", nullptr},
      {42, "test.echo", Json{{"session_id", "sess-7d41b2"}, {"cursor", 4182}, {"text", "round trip"}}},
      {7, std::string("odd \"method\"\n\xFF", 14), Json::array({1.5, -0.0, "\x01", Json::object()})},
      {18446744073709551615ull, "", Json{{"wait_ms", 25000}, {"nested", Json{{"b", Json::array()}, {"a", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Json frame{{"id", c.id}, {"method", c.method}, {"params", c.params}};
    EXPECT_EQ(request_frame_line(c.id, c.method, c.params), dump_json(frame) + "\n");
  }
}

// A failure reply's `error` value, whatever it holds.
TEST(Frames, FailureRepliesGiveTheirCodeAndMessage) {
  struct Case {
    const char* error;
    std::int64_t code;
    const char* message;
  };
  // Code and message fall back separately, so a bad code does not cost a good message.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and therefore
  // becomes -1.
  const Case cases[] = {
      {"null", -1, "unknown error"},
      {R"({"code":-32601})", -32601, "unknown error"},
      {R"({"code":1.5,"message":"m"})", -1, "m"},
      {R"({"code":9223372036854775808,"message":"big"})", -1, "big"},
      {R"("text")", -1, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RpcFailure failure = rpc_failure_of(Json::parse(c.error));
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
  }
}

TEST(Frames, AuthErrorTexts) {
  const std::string linked = "Sign in with the account this machine is linked to";
  const std::string check = "Couldn't check your account \u2014 try again";
  const std::string too_old =
      "This machine's gateway is too old to sign in with an account: update it, or pair it with a pairing string";
  const std::string token = "gateway rejected token (authentication failed)";
  struct Case {
    const char* error;
    bool account;
    std::string text;
    bool retry;
  };
  // The codes -32003 and -32002 decide the text whichever way the sign-in was made, and only the
  // first allows a retry. For anything else the account flag chooses between the too-old and the
  // token text. -32003.0 is a floating-point number and does not match the code.
  const Case cases[] = {
      {R"({"code":-32003})", false, check, true},
      {R"({"code":-32003})", true, check, true},
      {R"({"code":-32003.0})", false, token, false},
      {R"({"code":-32002})", false, linked, false},
      {R"({"code":-32002})", true, linked, false},
      {R"("denied")", true, too_old, false},
      {R"({"code":-1})", false, token, false},
      {R"(null)", true, too_old, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto [text, retry] = auth_error_text(Json::parse(c.error), c.account);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(retry, c.retry);
  }
}

TEST(Frames, NonNegativeIntegersWhateverTheirJsonClass) {
  // The parser stores 7 as unsigned while a C++ int is stored as signed, and both must be
  // accepted. 7.0 is refused although its value is whole.
  const std::pair<Json, std::optional<std::uint64_t>> cases[] = {
      {Json::parse("7"), 7},
      {Json(7), 7},  // built from a signed C++ integer
      {Json(std::uint64_t{18446744073709551615ull}), 18446744073709551615ull},
      {Json(0), 0},
      {Json(-1), std::nullopt},
      {Json::parse("7.0"), std::nullopt},
      {Json("7"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(non_negative_integer(value), expected);
  }
}

TEST(Frames, AllowedWhileBlockedIsExact) {
  for (const char* m : {"hello", "gateway.update", "gateway.update_status", "gateway.upload_begin",
                        "gateway.upload_chunk", "gateway.install_upload"}) {
    EXPECT_TRUE(allowed_while_blocked(m)) << m;
  }
  // Case, a trailing space and a cut-off name each count as a mismatch, so neither prefixes nor
  // normalised names get through.
  for (const char* m : {"session.detach", "Hello", "hello ", "session.list", "gateway.updat", ""}) {
    EXPECT_FALSE(allowed_while_blocked(m)) << m;
  }
}

TEST(Utf8, TrimValidateRepair) {
  EXPECT_EQ(trim_white_space("\u3000\t v1.2 \u2028\n"), "v1.2");
  // The bytes C2 A0 and C2 85 are U+00A0 and U+0085, so trimming has to work on whole code points
  // and not on single bytes.
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xC2\x85"), "x");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_TRUE(is_valid_utf8("plain é ✓"));
  EXPECT_FALSE(is_valid_utf8("bad \xFF byte"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  // The literal is split because b is a hex digit and would otherwise join the \xFF escape. The
  // bad byte becomes U+FFFD and its neighbours stay.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(palv::detail::last_word("gw 0.1.1\n"), "0.1.1");
  EXPECT_EQ(palv::detail::last_word("0.2.0"), "0.2.0");
  // Text of nothing but white space has no last word, and the result is empty.
  EXPECT_EQ(palv::detail::last_word(" \n "), "");
}

}  // namespace
}  // namespace palv::gateway
