/*
 * Turns bytes into lowercase hex text, two digits a byte with the high half first, and back,
 * refusing text the encoder could not have produced.
 */
#include "core/hex.hpp"

namespace palv {
namespace {

constexpr char lower_hex_digits[] = "0123456789abcdef";

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 0xa7 becomes "a7": 0xa7 >> 4 is 10, 0xa7 & 0x0f is 7.
    out[2 * i] = lower_hex_digits[bytes[i] >> 4];
    out[2 * i + 1] = lower_hex_digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode_lower(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Empty text decodes to an empty vector, not to nullopt.
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = lower_hex_value(text[2 * i]);
    const int lo = lower_hex_value(text[2 * i + 1]);
    // Must come before the digits are combined, or a -1 would be folded into a byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace palv
