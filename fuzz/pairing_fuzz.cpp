// Pairing strings as a user pastes them or a gateway prints them. One that decodes gives its host
// id; with its token blanked, or written again without one, it decodes to the same machine and
// relays without a token.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "machines/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palv::machines;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_pairing(text);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  FUZZ_CHECK(!decoded->relays.empty());
  FUZZ_CHECK(pairing_host_id(text));
  auto blanked = blank_pairing_token(text);
  FUZZ_CHECK(blanked);
  auto again = decode_pairing(*blanked);
  FUZZ_CHECK(again);
  FUZZ_CHECK(!again->token.has_value());
  FUZZ_CHECK(again->endpoint_id == decoded->endpoint_id);
  FUZZ_CHECK(again->relays == decoded->relays);
  auto plain = decode_pairing(encode_pairing_string(decoded->endpoint_id, decoded->relays));
  FUZZ_CHECK(plain && plain->endpoint_id == decoded->endpoint_id && plain->relays == decoded->relays && !plain->token.has_value());
  return 0;
}
