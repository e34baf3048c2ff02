#pragma once
// Endpoint ids: the 32-byte Ed25519 public keys that name endpoints on the peer-to-peer
// network. Their text form is 64 lowercase hexadecimal digits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace palv::machines {

struct EndpointId {
  std::array<std::uint8_t, 32> bytes{};

  // 64 lowercase hexadecimal digits.
  std::string text() const;
  friend bool operator==(const EndpointId&, const EndpointId&) = default;
};

// Accepts 64 lowercase hexadecimal digits, or (any other length) 52 characters of unpadded
// base32 in any letter case, whose 32 bytes are a valid Ed25519 public key (a canonical
// encoding of a point on the curve in its prime-order subgroup). No trimming.
std::optional<EndpointId> parse_endpoint_id(std::string_view text);
// The same, with the reason of a refusal: "failed to decode hex string" (64 characters, not
// all lowercase hex), "failed to decode base32 string" (a possible base32 length with a bad
// symbol or unused bits), "invalid length" (anything else that is not 32 bytes), "data is not
// a valid public key".
Result<EndpointId> read_endpoint_id(std::string_view text);

}  // namespace palv::machines
