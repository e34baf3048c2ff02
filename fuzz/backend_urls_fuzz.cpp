// Site and relay URLs as a user, a file or the environment gives them. A URL that passes is
// its own normalised form (checking it again gives it back), and has no character outside a
// host name's; a relay list that passes is a list of such URLs without repeats; a refusal names
// the setting and says why.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "shell/backend_urls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto site = palv::shell::check_site_url("Site URL", text)) {
    auto again = palv::shell::check_site_url("Site URL", *site);
    FUZZ_CHECK(again && *again == *site);
    FUZZ_CHECK(site->find_first_of(" \t\r\n\"<>\\") == std::string::npos);
  } else {
    FUZZ_CHECK(site.error().starts_with("Site URL") && site.error().size() > 8);
  }
  if (auto relays = palv::shell::check_relay_url("Relay URL", text)) {
    const auto pieces = palv::shell::split_relay_urls(*relays);
    FUZZ_CHECK(!pieces.empty());
    FUZZ_CHECK(std::set<std::string>(pieces.begin(), pieces.end()).size() == pieces.size());
    for (const auto& piece : pieces) FUZZ_CHECK(palv::shell::check_site_url("Relay URL", piece));
  } else {
    FUZZ_CHECK(relays.error().starts_with("Relay URL") && relays.error().size() > 9);
  }
  (void)palv::shell::url_host(text);
  return 0;
}
