#pragma once
// Base64 of RFC 4648: the standard alphabet (section 4) and the URL-safe one (section 5),
// each with or without padding. Decoding is strict: it takes only the canonical text that
// the encoder of the same variant writes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace palv {

struct Base64Variant {
  bool url_safe = false;  // '-' and '_' in place of '+' and '/'
  bool padded = true;     // encode: write '='; decode: require it (without: refuse it)
};
inline constexpr Base64Variant base64_standard{.url_safe = false, .padded = true};
inline constexpr Base64Variant base64_standard_no_pad{.url_safe = false, .padded = false};
inline constexpr Base64Variant base64_url_safe{.url_safe = true, .padded = true};
inline constexpr Base64Variant base64_url_safe_no_pad{.url_safe = true, .padded = false};

struct Base64Error {
  enum class Kind {
    invalid_symbol,       // `byte` at `offset` is outside the alphabet, or a misplaced '='
    invalid_length,       // `length` data symbols cannot occur (one more than a multiple of 4)
    invalid_last_symbol,  // `byte` at `offset`, the last data symbol, leaves non-zero bits
    invalid_padding,      // '=' missing, extra or (without padding) present at the end
  };
  Kind kind;
  std::uint8_t byte = 0;
  std::size_t offset = 0;  // from the start of the decoded text
  std::size_t length = 0;  // number of data symbols, for invalid_length

  // "Invalid symbol 43, offset 5.", "Invalid input length: 5",
  // "Invalid last symbol 82, offset 3.", "Invalid padding" (bytes as decimal numbers).
  std::string text() const;
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant);
std::string base64_encode(std::string_view bytes, Base64Variant variant);

// Checks, in this order: every symbol before the closing run of '=' (the first bad one is
// reported), the length of the data, the last symbol's unused bits, the padding.
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                             Base64Variant variant);

}  // namespace palv
