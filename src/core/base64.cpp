/*
 * Converts between bytes and base64 text in groups of three bytes and four symbols, with a shorter
 * last group handled apart. The variant picks the alphabet and whether '=' is written or required.
 * Decoding validates the whole text first, through a reverse table built at compile time, and only
 * then produces bytes, so the conversion loop needs no checks of its own.
 */
#include "core/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace palv {
namespace {

constexpr char standard_symbols[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_safe_symbols[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values run from 0 to 63, so this marker cannot clash with one.
constexpr std::uint8_t no_symbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table(const char* symbols) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = no_symbol;
  // Inverts the alphabet: the symbol's character code is the index and its position the value, so
  // 'A' maps to 0 and 'B' to 1.
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(symbols[i])] = i;
  return table;
}

constexpr auto standard_table = make_table(standard_symbols);
constexpr auto url_safe_table = make_table(url_safe_symbols);

}  // namespace

std::string Base64Error::text() const {
  switch (kind) {
    case Kind::invalid_symbol:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::invalid_length:
      return fmt::format("Invalid input length: {}", length);
    case Kind::invalid_last_symbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::invalid_padding:
      return "Invalid padding";
  }
  return "Invalid base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  const char* symbols = variant.url_safe ? url_safe_symbols : standard_symbols;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit values: "Man" gives 19, 22, 5
    // and 46, written "TWFu". The first cut needs no mask, as nothing lies above bit 23.
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(symbols[v >> 18]);
    out.push_back(symbols[(v >> 12) & 0x3F]);
    out.push_back(symbols[(v >> 6) & 0x3F]);
    out.push_back(symbols[v & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols and leaves the low 4 bits of the second zero: "M" gives "TQ", or
  // "TQ==" when padded.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(symbols[v >> 18]);
    out.push_back(symbols[(v >> 12) & 0x3F]);
    if (variant.padded) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(symbols[v >> 18]);
    out.push_back(symbols[(v >> 12) & 0x3F]);
    out.push_back(symbols[(v >> 6) & 0x3F]);
    if (variant.padded) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
  // Views the same memory as unsigned bytes without copying it.
  return base64_encode(std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       variant);
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                             Base64Variant variant) {
  using Kind = Base64Error::Kind;
  const auto& table = variant.url_safe ? url_safe_table : standard_table;
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad_len = text.size() - data_len;

  // Symbols are checked before the length, so a bad character is reported even when the length is
  // wrong too. An '=' before the closing run fails here as well.
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (table[c] == no_symbol) {
      return Err(Base64Error{.kind = Kind::invalid_symbol, .byte = c, .offset = i});
    }
  }
  const std::size_t rest = data_len % 4;
  // A single left-over symbol has 6 bits, too few for a byte.
  if (rest == 1) return Err(Base64Error{.kind = Kind::invalid_length, .length = data_len});
  if (rest != 0) {
    // The last symbol carries 4 (after two symbols) or 2 (after three) unused low bits.
    const auto last = static_cast<unsigned char>(text[data_len - 1]);
    const std::uint8_t unused_mask = rest == 2 ? 0x0F : 0x03;
    // Q is 16, with its low four bits zero, so "TQ" passes; R is 17, so "TR" is refused instead of
    // decoding to the same byte.
    if ((table[last] & unused_mask) != 0) {
      return Err(
          Base64Error{.kind = Kind::invalid_last_symbol, .byte = last, .offset = data_len - 1});
    }
  }
  // A remainder of 2 wants two '=', 3 wants one, and the outer % 4 turns the 4 of a full group
  // into 0.
  const std::size_t want_pad = variant.padded ? (4 - rest) % 4 : 0;
  if (pad_len != want_pad) return Err(Base64Error{.kind = Kind::invalid_padding});

  std::vector<std::uint8_t> out;
  // The extra 2 covers the most bytes a short last group can add.
  out.reserve(data_len / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const std::uint32_t v = std::uint32_t{table[static_cast<unsigned char>(text[i])]} << 18 |
                            std::uint32_t{table[static_cast<unsigned char>(text[i + 1])]} << 12 |
                            std::uint32_t{table[static_cast<unsigned char>(text[i + 2])]} << 6 |
                            table[static_cast<unsigned char>(text[i + 3])];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Here rest is 0, 2 or 3, since 1 was refused above. Symbols keep their places in the 24-bit
  // group, so the same shifts apply: "TQ" gives 77, the byte of "M".
  if (rest >= 2) {
    std::uint32_t v = std::uint32_t{table[static_cast<unsigned char>(text[i])]} << 18 |
                      std::uint32_t{table[static_cast<unsigned char>(text[i + 1])]} << 12;
    if (rest == 3) v |= std::uint32_t{table[static_cast<unsigned char>(text[i + 2])]} << 6;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (rest == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace palv
