#pragma once
// Base32 of RFC 4648 section 6 (alphabet A-Z and 2-7). Decoding is strict: a length that
// cannot occur, a symbol outside the alphabet or non-zero unused bits in the last symbol
// are refused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace palv {

struct Base32Options {
  bool padded = false;      // encode: write '=' to a multiple of 8; decode: require it
  bool lower_case = false;  // encode: write a-z; decode: take a-z as well as A-Z
};

struct Base32Error {
  enum class Kind {
    invalid_length,       // `length` data symbols cannot occur (1, 3 or 6 past a multiple of 8)
    invalid_symbol,       // `byte` at `offset` is outside the alphabet, or a misplaced '='
    invalid_last_symbol,  // `byte` at `offset`, the last data symbol, leaves non-zero bits
    invalid_padding,      // '=' missing, extra or (without padding) present at the end
  };
  Kind kind;
  std::uint8_t byte = 0;
  std::size_t offset = 0;
  std::size_t length = 0;

  std::string text() const;
};

std::string base32_encode(std::span<const std::uint8_t> bytes, Base32Options options = {});

// Checks, in this order: the number of data symbols (before a closing run of '='), each
// symbol, the last symbol's unused bits, the padding.
Result<std::vector<std::uint8_t>, Base32Error> base32_decode(std::string_view text,
                                                             Base32Options options = {});

}  // namespace palv
