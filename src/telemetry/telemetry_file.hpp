#pragma once
// The content of telemetry.json: its format, and what a damaged file still tells. Plain code
// over outside input: no file access, no logging.

#include <optional>
#include <string>
#include <string_view>

namespace palv::telemetry {

struct TelemetrySettings {
  bool crash_reports = true;
  bool usage = false;
  std::string install_id;

  friend bool operator==(const TelemetrySettings&, const TelemetrySettings&) = default;
};

// The file's text: the three members in order, pretty-printed, no final line break.
std::string render_telemetry_file(const TelemetrySettings& settings);
// The settings a file's text gives, or nothing when the text is not a readable file.
std::optional<TelemetrySettings> parse_telemetry_file(std::string_view text);
// What can still be told from a damaged file: consents that cannot be read are off; the id
// is kept when one can be read, else empty.
TelemetrySettings recover_telemetry_file(std::string_view text);

}  // namespace palv::telemetry
