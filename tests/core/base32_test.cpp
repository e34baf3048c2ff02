/*
 * Checks base32 encoding and decoding against fixed vectors and a 32-byte key, then pins the kind
 * and offset of each refusal. The options decide whether padding is written and required and which
 * letter case is used; the defaults are upper case without padding.
 */
#include "core/base32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace palv {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base32, Rfc4648Vectors) {
  struct Case {
    std::string plain;
    std::string padded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    // The unpadded form is derived from the padded one, so the table holds a single expected text
    // per input.
    std::string unpadded = c.padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base32_encode(bytes_of(c.plain), {.padded = true}), c.padded);
    EXPECT_EQ(base32_encode(bytes_of(c.plain)), unpadded);
    auto padded = base32_decode(c.padded, {.padded = true});
    ASSERT_TRUE(padded.ok()) << padded.error().text();
    EXPECT_EQ(*padded, bytes_of(c.plain));
    auto bare = base32_decode(unpadded);
    ASSERT_TRUE(bare.ok()) << bare.error().text();
    EXPECT_EQ(*bare, bytes_of(c.plain));
  }
}

TEST(Base32, ThirtyTwoByteKeyInEitherCase) {
  std::vector<std::uint8_t> key(32);
  // A fixed pattern that wraps at 256: the byte at index 7 is 270 - 256 = 14.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string upper = base32_encode(key);
  // 256 bits at 5 bits a symbol need 51.2 symbols, rounded up to 52.
  ASSERT_EQ(upper.size(), 52u);
  const std::string lower = base32_encode(key, {.lower_case = true});
  EXPECT_NE(upper, lower);
  EXPECT_EQ(*base32_decode(upper), key);
  EXPECT_EQ(*base32_decode(lower, {.lower_case = true}), key);
  // Decoding with lower_case still accepts upper-case text, while the default refuses lower case.
  EXPECT_EQ(*base32_decode(upper, {.lower_case = true}), key);
  auto strict = base32_decode(lower);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().kind, Base32Error::Kind::invalid_symbol);
  // The first byte is 11, whose top five bits give 1, the letter b, so the very first symbol is
  // refused.
  EXPECT_EQ(strict.error().offset, 0u);
}

TEST(Base32, Refusals) {
  using Kind = Base32Error::Kind;
  struct Case {
    std::string name;
    std::string text;
    Base32Options options;
    Kind kind;
    std::size_t offset;
  };
  // Length is judged before symbols, so "MZXW6!" reports its length and not the bad mark. "MZ"
  // holds 10 bits for one byte; Z is 25, binary 11001, and its low two bits are left over and not
  // zero. "MY" passes because Y is 24. Padding at the end is a padding error at offset 0, but
  // inside the text it is a bad symbol.
  const Case cases[] = {
      {"length 1", "M", {}, Kind::invalid_length, 0},
      {"length 3", "MZX", {}, Kind::invalid_length, 0},
      {"length 6 with a bad symbol", "MZXW6!", {}, Kind::invalid_length, 0},
      {"digit outside the alphabet", "MZX1", {}, Kind::invalid_symbol, 3},
      {"digit 8", "MZXW6YT8", {}, Kind::invalid_symbol, 7},
      {"padding inside", "MY=Q", {}, Kind::invalid_symbol, 2},
      {"non-zero unused bits", "MZ", {}, Kind::invalid_last_symbol, 1},
      {"non-zero unused bits before padding",
       "MZ======",
       {.padded = true},
       Kind::invalid_last_symbol,
       1},
      {"padding where none is allowed", "MY======", {}, Kind::invalid_padding, 0},
      {"padding missing", "MY", {.padded = true}, Kind::invalid_padding, 0},
      {"padding short", "MY=====", {.padded = true}, Kind::invalid_padding, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base32_decode(c.text, c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    EXPECT_EQ(r.error().offset, c.offset) << r.error().text();
  }
}

}  // namespace
}  // namespace palv
