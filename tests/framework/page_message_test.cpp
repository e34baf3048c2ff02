/*
 * Checks how a text message from the page becomes a call, and what is left of one that is refused.
 * read_page_message parses the whole text strictly and gives either a call or a fixed error text;
 * refused_call_id looks only at the start of the text, so it can still find the id where the full
 * parse fails. Both demand the same token.
 */
#include "framework/page_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace palv::fw {
namespace {

constexpr std::string_view token = "0123abcd";

TEST(PageMessage, ReadsTheCallItAsksFor) {
  auto call = read_page_message(
      R"({"t":"0123abcd","id":7,"cmd":"plugin:x|y","headers":{"A":"1","B":2},"args":{"k":[1]}})",
      token, true);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->call_id, 7u);
  EXPECT_EQ(call->command, "plugin:x|y");
  EXPECT_TRUE(call->is_local);
  // Header "B" has a number as its value and is dropped without failing the call.
  EXPECT_EQ(call->headers, (Headers{{"A", "1"}}));
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(call->payload));
  EXPECT_EQ(std::get<nlohmann::json>(call->payload), nlohmann::json({{"k", {1}}}));

  auto bytes = read_page_message(R"({"t":"0123abcd","id":8,"cmd":"c","bytes":"AAH/"})", token,
                                 false);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_FALSE(bytes->is_local);
  ASSERT_TRUE(std::holds_alternative<Bytes>(bytes->payload));
  // "AAH/" is base64 for the three bytes 00 01 FF. The "bytes" key selects the binary payload in
  // place of JSON arguments.
  EXPECT_EQ(std::get<Bytes>(bytes->payload), (Bytes{0x00, 0x01, 0xFF}));

  auto bare = read_page_message(R"({"t":"0123abcd","id":9,"cmd":"c"})", token, false);
  ASSERT_TRUE(bare.ok()) << bare.error();
  // With neither "args" nor "bytes" the payload is an empty object, not null, so a command can
  // look up its keys as usual.
  EXPECT_EQ(std::get<nlohmann::json>(bare->payload), nlohmann::json::object());
}

TEST(PageMessage, RefusesWhatIsNotAWellFormedCall) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // In the second-token row the right token comes last, so a parser that keeps the last duplicate
  // would accept the message; a repeated key is refused at any depth shown here. In the UTF-8 row,
  // C3 needs a continuation byte after it and 28 is not one.
  const Case cases[] = {
      {"invalid UTF-8", "{\"t\":\"0123abcd\",\"id\":1,\"cmd\":\"c\",\"args\":\"\xC3\x28\"}",
       "page message holds invalid UTF-8"},
      {"text after the object", R"({"t":"0123abcd","id":1,"cmd":"c"} {"id":2})",
       "page message has text after its JSON value"},
      {"a second token", R"({"t":"wrong","id":1,"cmd":"c","t":"0123abcd"})",
       "page message gives a key twice"},
      {"a key twice inside the arguments", R"({"t":"0123abcd","id":1,"cmd":"c","args":{"a":1,"a":2}})",
       "page message gives a key twice"},
      {"not JSON", "{\"t\":", "page message is not JSON"},
      {"not an object", R"(["0123abcd",1,"c"])", "page message is not a JSON object"},
      {"no token", R"({"id":1,"cmd":"c"})", "page message without the bridge token"},
      {"another token", R"({"t":"0123abcE","id":1,"cmd":"c"})",
       "page message without the bridge token"},
      {"negative id", R"({"t":"0123abcd","id":-1,"cmd":"c"})",
       "page message without a call id or command"},
      {"id as a text", R"({"t":"0123abcd","id":"1","cmd":"c"})",
       "page message without a call id or command"},
      {"no command", R"({"t":"0123abcd","id":1})", "page message without a call id or command"},
      {"bytes not base64", R"({"t":"0123abcd","id":1,"cmd":"c","bytes":"AA!="})",
       "page message with bytes that are not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = read_page_message(c.text, token, true);
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error(), c.error);
  }
}


// A call that cannot be read whole is still answered: its id is read from the start the bridge
// script writes, and only with the bridge token.
TEST(PageMessage, FindsTheCallIdOfARefusedCallOfTheBridgesOwn) {
  std::string deep = R"({"t":"0123abcd","id":41,"cmd":"c","args":)";
  for (int i = 0; i < 200; ++i) deep += '[';
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> id;
  };
  // The id must follow the token in exactly the written form, with no spaces, and a comma or
  // closing brace must end it; in the last row the digits could have been cut off, so no id is
  // given. The length limit counts digits: 19 pass, while the 20-digit id is refused although it
  // would still fit in 64 bits.
  const Case cases[] = {
      {"nested too deeply", deep, 41},
      {"cut short", R"({"t":"0123abcd","id":7,"cmd":"c","args":"xxxx)", 7},
      {"id last", R"({"t":"0123abcd","id":7})", 7},
      {"the largest id", R"({"t":"0123abcd","id":1234567890123456789,)", 1234567890123456789u},
      {"an id too long", R"({"t":"0123abcd","id":12345678901234567890,)", std::nullopt},
      {"another token", R"({"t":"0123abcE","id":7,"cmd":"c"})", std::nullopt},
      {"the token's start", R"({"t":"0123","id":7,"cmd":"c"})", std::nullopt},
      {"no token", R"({"id":7,"cmd":"c"})", std::nullopt},
      {"an id that is no number", R"({"t":"0123abcd","id":"7","cmd":"c"})", std::nullopt},
      {"a fractional id", R"({"t":"0123abcd","id":7.5,"cmd":"c"})", std::nullopt},
      {"a leading zero", R"({"t":"0123abcd","id":07,"cmd":"c"})", std::nullopt},
      {"spaces", R"({ "t":"0123abcd","id":7,"cmd":"c"})", std::nullopt},
      {"nothing after the id", R"({"t":"0123abcd","id":7)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_call_id(c.text, token), c.id);
  }
  // With its brackets and brace closed the text is valid JSON, so only the nesting depth can cause
  // this refusal.
  EXPECT_FALSE(read_page_message(deep + std::string(200, ']') + "}", token, true).ok());
}

}  // namespace
}  // namespace palv::fw
