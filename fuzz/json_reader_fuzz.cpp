// The strict JSON reader: every input ends in a value or a clean error; a value written
// compactly reads back to the same value, and the error's position lies inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = palv::parse_json(text);
  if (!value) {
    FUZZ_CHECK(value.error().offset <= size);
    FUZZ_CHECK(!value.error().message.empty());
    return 0;
  }
  const std::string written = palv::dump_json(value.value());
  auto again = palv::parse_json(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value() == value.value());
  FUZZ_CHECK(palv::dump_json(again.value()) == written);
  // Nothing but JSON white space may follow the value: more text after it must be refused.
  std::string longer(text);
  longer += 'x';
  FUZZ_CHECK(!palv::parse_json(longer).ok());
  return 0;
}
