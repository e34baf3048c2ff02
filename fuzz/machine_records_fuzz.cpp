// The account's machines as they come from outside: the site's machine list and the cache file
// account_machines.json. A cache that reads renders to a text that reads as the same cache; a
// site list that reads gives machines whose ids are endpoint ids, labels never empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "machines/account_machines.hpp"
#include "machines/endpoint_id.hpp"
#include "machines/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palv::machines;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cache = parse_machines_cache(text)) {
    auto again = parse_machines_cache(render_machines_cache(*cache));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->site_origin == cache->site_origin && again->user_id == cache->user_id);
    FUZZ_CHECK(again->fetched_at_ms == cache->fetched_at_ms && again->machines == cache->machines);
  } else {
    FUZZ_CHECK(!cache.error().empty());
  }
  if (auto wire = parse_wire_machines(text)) {
    for (const AccountMachine& machine : account_machines_from_wire(std::move(wire).value())) {
      FUZZ_CHECK(parse_endpoint_id(machine.id).has_value());
      FUZZ_CHECK(machine.host_id == "p2p:" + machine.id);
      FUZZ_CHECK(!machine.label.empty());
    }
  }
  return 0;
}
