/*
 * Checks base64 in four variants, standard or URL-safe alphabet and each with or without padding.
 * Fixed vectors pin the encoding, random bytes check that decoding reverses it, and the last test
 * pins the full text of each refusal, including which fault is named when several could be.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace palv {
namespace {

// Turns decoded bytes back into a string so they compare and print as text.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain;
    std::string padded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    std::string unpadded = c.padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_encode(c.plain, base64_standard), c.padded);
    EXPECT_EQ(base64_encode(c.plain, base64_url_safe_no_pad), unpadded);
    auto decoded = base64_decode(c.padded, base64_standard);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(as_text(*decoded), c.plain);
    auto decoded_no_pad = base64_decode(unpadded, base64_url_safe_no_pad);
    ASSERT_TRUE(decoded_no_pad.ok()) << decoded_no_pad.error().text();
    EXPECT_EQ(as_text(*decoded_no_pad), c.plain);
  }
}

// The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two places where the
// alphabets differ.
TEST(Base64, AlphabetsDifferOnlyInTwoSymbols) {
  const std::string bytes = "\xFB\xFF\xBF";
  EXPECT_EQ(base64_encode(bytes, base64_standard), "+/+/");
  EXPECT_EQ(base64_encode(bytes, base64_url_safe), "-_-_");
  // Two bytes leave four bits for the third symbol; 1111 padded with 00 is 60, which is 8 in both
  // alphabets.
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF"), base64_standard_no_pad), "+/8");
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF"), base64_url_safe), "-_8=");
  // Each decoder refuses the other alphabet's symbols and does not accept both.
  EXPECT_FALSE(base64_decode("-_-_", base64_standard).ok());
  EXPECT_FALSE(base64_decode("+/+/", base64_url_safe).ok());
}

TEST(Base64, RoundTripsEveryLengthInEveryVariant) {
  // The fixed seed makes a failing length come back on the next run.
  std::mt19937 rng(7);
  for (const auto variant :
       {base64_standard, base64_standard_no_pad, base64_url_safe, base64_url_safe_no_pad}) {
    // Lengths 0 to 69 cover each remainder by 3, and so each padding size, many times over.
    for (std::size_t len = 0; len < 70; ++len) {
      std::vector<std::uint8_t> bytes(len);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      const std::string text = base64_encode(bytes, variant);
      auto back = base64_decode(text, variant);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
      EXPECT_EQ(*back, bytes);
    }
  }
}

// Texts are compared whole, so the wording, the numbers and the closing full stop are part of what
// is pinned.
TEST(Base64, RefusalsAndTheirTexts) {
  struct Case {
    std::string name;
    std::string text;
    Base64Variant variant;
    std::string error;
  };
  // A symbol is shown as its unsigned byte value, so C3 appears as 195. Length is counted without
  // padding: "Z===" reports 1. In "Zh" the h is 33, binary 100001, and its low four bits are left
  // over and must be zero, so it is refused at offset 1 while "Zg", with 32, would pass. In "Zm9"
  // two bits are left over, and 9 is 61, binary 111101, which leaves 01.
  const Case cases[] = {
      {"plus in URL-safe text", "Zm9v+mE", base64_url_safe_no_pad, "Invalid symbol 43, offset 4."},
      {"slash in URL-safe text", "Zm/v", base64_url_safe_no_pad, "Invalid symbol 47, offset 2."},
      {"first of two bad symbols", "Z-9/", base64_standard_no_pad, "Invalid symbol 45, offset 1."},
      {"space", "Zm9v Zm9v", base64_url_safe_no_pad, "Invalid symbol 32, offset 4."},
      {"line break inside", "Zm9v\nZm9v", base64_url_safe_no_pad, "Invalid symbol 10, offset 4."},
      {"non-ASCII byte", "Zm\xC3\xA9", base64_url_safe_no_pad, "Invalid symbol 195, offset 2."},
      {"padding inside", "Zm=v", base64_url_safe_no_pad, "Invalid symbol 61, offset 2."},
      {"padding inside padded text", "Zg==Zg==", base64_standard, "Invalid symbol 61, offset 2."},
      {"padding where none is allowed", "Zm9vYg==", base64_url_safe_no_pad, "Invalid padding"},
      {"one padding where none is allowed", "Zm8=", base64_url_safe_no_pad, "Invalid padding"},
      {"padding missing", "Zm9vYg", base64_standard, "Invalid padding"},
      {"padding short", "Zm9vYg=", base64_standard, "Invalid padding"},
      {"padding extra", "Zm9vYg===", base64_standard, "Invalid padding"},
      {"padding alone", "====", base64_standard, "Invalid padding"},
      {"length", "Zm9vY", base64_url_safe_no_pad, "Invalid input length: 5"},
      {"length before padding", "Z===", base64_standard, "Invalid input length: 1"},
      {"trailing bits after two", "Zh", base64_url_safe_no_pad,
       "Invalid last symbol 104, offset 1."},
      {"trailing bits after three", "Zm9", base64_url_safe_no_pad,
       "Invalid last symbol 57, offset 2."},
      {"trailing bits, padded", "Zm9vYh==", base64_standard, "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base64_decode(c.text, c.variant);
    // Stops before error() is read on a result that decoded successfully.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace palv
