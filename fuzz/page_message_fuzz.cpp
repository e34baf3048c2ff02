// The messages the page posts to the native side: a call is read only with the right token,
// and never from a message that names a different one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "framework/page_message.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
  auto call = palv::fw::read_page_message(text, token, true);
  if (call) {
    auto parsed = palv::parse_json(text);
    FUZZ_CHECK(parsed.ok() && parsed.value().is_object());
    FUZZ_CHECK(parsed.value().value("t", std::string()) == token);
  }
  return 0;
}
