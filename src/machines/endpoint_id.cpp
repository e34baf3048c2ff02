#include "machines/endpoint_id.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/base32.hpp"
#include "core/hex.hpp"

namespace palv::machines {

namespace {

constexpr std::size_t hex_form_length = 64;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string EndpointId::text() const { return hex_encode(bytes); }

std::optional<EndpointId> parse_endpoint_id(std::string_view text) {
  std::optional<std::vector<std::uint8_t>> decoded;
  if (text.size() == hex_form_length) {
    decoded = hex_decode_lower(text);
  } else {
    auto b32 = base32_decode(text, {.padded = false, .lower_case = true});
    if (b32) decoded = std::move(b32).value();
  }
  if (!decoded || decoded->size() != 32) return std::nullopt;
  if (!sodium_ready()) return std::nullopt;
  EndpointId id;
  std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
  if (crypto_core_ed25519_is_valid_point(id.bytes.data()) != 1) return std::nullopt;
  return id;
}

}  // namespace palv::machines
