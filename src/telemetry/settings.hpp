#pragma once
// The user's consent to crash reports and usage analytics and the installation's anonymous
// id, kept in telemetry.json of the data directory and cached for the process; the page's
// consent commands; and the start of the crash-report client when the build names an endpoint.
//
// A damaged telemetry.json never switches crash reports back on: the choices that can still be
// read from it are kept, and a consent that cannot be read counts as off. A file that cannot
// be read at all (not a missing one) is left as it is and both consents count as off.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "telemetry/telemetry_file.hpp"
#include "gw-telemetry/client.hpp"

namespace palv::fw {
class CommandRequest;
}

namespace palv::telemetry {

// What the build carries: the crash-report endpoint and the analytics key and origin.
struct TelemetryBuild {
  std::string crash_report_dsn;
  std::string analytics_key;
  std::string analytics_host;
};
TelemetryBuild telemetry_build();
// The ingestion origin used when the build's is empty.
std::string default_analytics_host();

// The settings, read once (under telemetry.json.lock across processes, so that two clients
// starting together keep one id) and cached for the process.
TelemetrySettings load_telemetry_settings();
Status save_telemetry_settings(const TelemetrySettings& settings);
// {crash_reports, usage, crash_reports_available, usage_config, install_id}.
nlohmann::ordered_json telemetry_status_of(const TelemetrySettings& settings,
                                           const TelemetryBuild& build);
nlohmann::ordered_json current_telemetry_status();
std::string serialize_telemetry_status(const nlohmann::ordered_json& status);
// Changes the given consents of the file as it is now when it reads (under its lock across
// processes, so that another client's change of the other consent stays), else of this
// process's copy, and caches the result.
Result<nlohmann::ordered_json> update_telemetry_settings(std::optional<bool> crash_reports,
                                                         std::optional<bool> usage);

// Starts the crash-report client with the built-in endpoint; nothing without one.
gw_telemetry::ClientHandle start_telemetry();
// The same with another endpoint (tests point it at a loopback stand-in).
gw_telemetry::ClientHandle start_telemetry_with(const std::string& dsn);

// The page's commands (sync).
void telemetry_status_command(fw::CommandRequest& request);
void telemetry_set_command(fw::CommandRequest& request);
void telemetry_report_error_command(fw::CommandRequest& request);

namespace detail {
// Empties the cache and replaces the build settings (tests only).
void reset_telemetry_for_tests(std::optional<TelemetryBuild> build = std::nullopt);
}  // namespace detail

}  // namespace palv::telemetry
