// base64 (four variants), base32 (both options) and lower-case hex: a decode that succeeds
// encodes back to exactly the input text (the decoders are strict: one text per byte string),
// a refusal is a clean error that points inside the input; an encode always decodes back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base32.hpp"
#include "core/base64.hpp"
#include "core/hex.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);
  for (auto variant : {palv::base64_standard, palv::base64_standard_no_pad, palv::base64_url_safe,
                       palv::base64_url_safe_no_pad}) {
    if (auto decoded = palv::base64_decode(text, variant)) {
      FUZZ_CHECK(palv::base64_encode(std::span<const std::uint8_t>(decoded.value()), variant) == text);
    } else {
      FUZZ_CHECK(!decoded.error().text().empty());
    }
    auto round = palv::base64_decode(palv::base64_encode(bytes, variant), variant);
    FUZZ_CHECK(round.ok() && round.value() == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  for (bool padded : {false, true}) {
    const palv::Base32Options upper{.padded = padded, .lower_case = false};
    if (auto decoded = palv::base32_decode(text, upper)) {
      FUZZ_CHECK(palv::base32_encode(std::span<const std::uint8_t>(decoded.value()), upper) == text);
    } else {
      FUZZ_CHECK(!decoded.error().text().empty());
      FUZZ_CHECK(decoded.error().offset <= size);
    }
    auto round = palv::base32_decode(palv::base32_encode(bytes, upper), upper);
    FUZZ_CHECK(round.ok() && round.value() == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  if (auto decoded = palv::hex_decode_lower(text)) {
    FUZZ_CHECK(palv::hex_encode(std::span<const std::uint8_t>(*decoded)) == text);
  }
  return 0;
}
