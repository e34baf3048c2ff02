// The URL parser behind every site, relay and release address: a parsed URL's serialisation
// parses again to the same URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/url.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = palv::Url::parse(text)) {
    auto again = palv::Url::parse(url.value().href());
    FUZZ_CHECK(again.ok() && again.value() == url.value());
  } else {
    FUZZ_CHECK(!palv::url_error_text(url.error()).empty());
  }
  return 0;
}
