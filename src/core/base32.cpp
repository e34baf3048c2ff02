/*
 * Converts between bytes and base32 text by pushing bits through an accumulator: encoding takes in
 * 8 bits and gives out 5, decoding does the reverse. Options select the letter case and the
 * padding, and the decoder reports the first rule broken as a Base32Error.
 */
#include "core/base32.hpp"

#include <fmt/format.h>

namespace palv {
namespace {

constexpr char upper_symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char lower_symbols[] = "abcdefghijklmnopqrstuvwxyz234567";

int symbol_value(unsigned char c, bool lower_case) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (lower_case && c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Bytes carried by a final group of n data symbols (n = 0..7); -1 where n cannot occur.
constexpr int tail_bytes[8] = {0, -1, 1, -1, 2, 3, -1, 4};

}  // namespace

std::string Base32Error::text() const {
  switch (kind) {
    case Kind::invalid_length:
      return fmt::format("invalid base32 length: {}", length);
    case Kind::invalid_symbol:
      return fmt::format("invalid base32 symbol {} at offset {}", byte, offset);
    case Kind::invalid_last_symbol:
      return fmt::format("non-zero unused bits in the last base32 symbol {} at offset {}", byte,
                         offset);
    case Kind::invalid_padding:
      return "invalid base32 padding";
  }
  return "invalid base32";
}

std::string base32_encode(std::span<const std::uint8_t> bytes, Base32Options options) {
  const char* symbols = options.lower_case ? lower_symbols : upper_symbols;
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::uint64_t bits = 0;
  int count = 0;
  for (const std::uint8_t b : bytes) {
    // Old bits are never cleared; they move up and out of the 64-bit value, and the mask picks the
    // 5 that matter.
    bits = bits << 8 | b;
    count += 8;
    while (count >= 5) {
      count -= 5;
      out.push_back(symbols[(bits >> count) & 0x1F]);
    }
  }
  // Fills the last symbol with zero bits on the right. The byte 0x66 gives 01100 (M), then the
  // left-over 110 becomes 11000 (Y), so the result is "MY".
  if (count > 0) out.push_back(symbols[(bits << (5 - count)) & 0x1F]);
  if (options.padded) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>, Base32Error> base32_decode(std::string_view text,
                                                             Base32Options options) {
  using Kind = Base32Error::Kind;
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad_len = text.size() - data_len;
  const std::size_t rest = data_len % 8;
  // One symbol has only 5 bits, too few for a byte; 3 or 6 symbols leave 7 or 6 spare bits, so a
  // whole symbol would be surplus.
  if (tail_bytes[rest] < 0)
    return Err(Base32Error{.kind = Kind::invalid_length, .length = data_len});

  std::vector<std::uint8_t> out;
  out.reserve(data_len * 5 / 8);
  std::uint64_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = symbol_value(c, options.lower_case);
    if (v < 0) return Err(Base32Error{.kind = Kind::invalid_symbol, .byte = c, .offset = i});
    bits = bits << 5 | static_cast<unsigned>(v);
    count += 5;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  // "MZ" ends with the spare bits 01 and is refused, so that only "MY" decodes to 0x66.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) {
    return Err(Base32Error{.kind = Kind::invalid_last_symbol,
                           .byte = static_cast<std::uint8_t>(text[data_len - 1]),
                           .offset = data_len - 1});
  }
  // Two data symbols need six '='. Without the padded option the wanted count is 0, and a single
  // '=' is an error.
  const std::size_t want_pad = options.padded && rest != 0 ? 8 - rest : 0;
  if (pad_len != want_pad) return Err(Base32Error{.kind = Kind::invalid_padding});
  return out;
}

}  // namespace palv
