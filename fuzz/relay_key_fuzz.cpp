// The plain forms of relay.key's secret and endpoint ids as peers and pairing strings give
// them. A secret that reads gives the same key when written as hex; an endpoint id that reads
// reads again from its own text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/hex.hpp"
#include "fuzz_check.hpp"
#include "machines/endpoint_id.hpp"
#include "machines/relay_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = palv::machines::parse_relay_secret_text(text)) {
    auto again = palv::machines::parse_relay_secret_text(palv::hex_encode(key->seed()));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->seed() == key->seed());
    FUZZ_CHECK(again->endpoint_id() == key->endpoint_id());
  }
  if (auto id = palv::machines::parse_endpoint_id(text)) {
    auto again = palv::machines::parse_endpoint_id(id->text());
    FUZZ_CHECK(again && *again == *id);
  }
  return 0;
}
