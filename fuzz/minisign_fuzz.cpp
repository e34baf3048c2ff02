// Minisign public keys and signature files as they arrive from a release server or a build
// setting: parsing ends in a value or a clean error, and verifying a parsed signature against
// a parsed key never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/minisign.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input is split at the first form feed: a key text, then a signature file.
  const std::size_t cut = text.find('\f');
  const std::string_view key_text = cut == std::string_view::npos ? text : text.substr(0, cut);
  const std::string_view sig_text = cut == std::string_view::npos ? text : text.substr(cut + 1);
  auto key = palv::minisign::parse_public_key(key_text);
  auto signature = palv::minisign::parse_signature(sig_text);
  if (key && signature) {
    (void)palv::minisign::check_key_id(key.value(), signature.value());
    (void)palv::minisign::verify(key.value(), signature.value(), std::string_view("payload"));
  }
  return 0;
}
