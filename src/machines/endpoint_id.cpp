/*
 * Reads endpoint ids from hex or base32 text and accepts them only when libsodium confirms the
 * bytes as a valid Ed25519 point.
 */
#include "machines/endpoint_id.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/base32.hpp"
#include "core/hex.hpp"

namespace palv::machines {

namespace {

constexpr std::size_t hex_form_length = 64;

// The static runs sodium_init once, even with several threads; a failed start is remembered and
// refuses ids from then on.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string EndpointId::text() const { return hex_encode(bytes); }

Result<EndpointId> read_endpoint_id(std::string_view text) {
  std::vector<std::uint8_t> decoded;
  // Length alone picks the form: 64 characters with an uppercase digit are refused, not tried as
  // base32. Otherwise 52 base32 characters carry 260 bits, 32 bytes and 4 spare bits.
  if (text.size() == hex_form_length) {
    auto hex = hex_decode_lower(text);
    if (!hex) return err("failed to decode hex string");
    decoded = std::move(*hex);
  } else {
    auto b32 = base32_decode(text, {.padded = false, .lower_case = true});
    if (!b32) {
      if (b32.error().kind == Base32Error::Kind::invalid_length) return err("invalid length");
      return err("failed to decode base32 string");
    }
    decoded = std::move(b32).value();
  }
  if (decoded.size() != 32) return err("invalid length");
  if (!sodium_ready()) return err("data is not a valid public key");
  EndpointId id;
  std::copy(decoded.begin(), decoded.end(), id.bytes.begin());
  if (crypto_core_ed25519_is_valid_point(id.bytes.data()) != 1) return err("data is not a valid public key");
  return id;
}

std::optional<EndpointId> parse_endpoint_id(std::string_view text) {
  auto id = read_endpoint_id(text);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace palv::machines
