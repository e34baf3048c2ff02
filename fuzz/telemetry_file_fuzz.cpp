// telemetry.json as found on disk. Whatever the file holds, reading it ends, in time linear in
// its length; a file that does not parse is recovered to settings that turn no consent on that
// the text does not show as true; the settings read save to a file that parses as the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "telemetry/telemetry_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palv::telemetry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_telemetry_file(text);
  const bool recovered = !parsed;
  const TelemetrySettings settings = parsed ? *parsed : recover_telemetry_file(text);
  if (recovered && (settings.crash_reports || settings.usage)) {
    FUZZ_CHECK(text.find("true") != std::string_view::npos);
  }
  FUZZ_CHECK(settings.install_id.size() <= 64 || !recovered);
  FUZZ_CHECK(parse_telemetry_file(render_telemetry_file(settings)) == settings);
  return 0;
}
