#pragma once
// Lowercase hexadecimal encoding and strict decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palv {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Decodes lowercase hex only; upper case, odd length or any other symbol gives nullopt.
std::optional<std::vector<std::uint8_t>> hex_decode_lower(std::string_view text);

}  // namespace palv
