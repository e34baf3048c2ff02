#pragma once
// A small client of the Sentry protocol: parses the endpoint (DSN), completes events, passes
// each one through the before-send hook (consent and scrubbing) and sends it as an envelope
// over HTTP(S) from a background thread. One client per process is current; capture_event
// hands an event to it, and does nothing while there is none.
//
// Fatal signals are caught too: the handler writes a small spool file with async-signal-safe
// calls only, and the next start sends it as an event (through the same hook).

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gw_telemetry {

inline constexpr std::string_view sdk_name = "gw-telemetry";

// scheme://public_key[:secret]@host[:port]/[path/]project_id
struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string host;        // with ":port" when one was given
  std::string path;        // "/" or "/prefix/"
  std::string project_id;

  // The project's envelope address.
  std::string envelope_url() const;
  // The X-Sentry-Auth header value.
  std::string auth_header(std::string_view client_version) const;
};
// The endpoint, or nothing when it is not a usable DSN.
std::optional<Dsn> parse_dsn(std::string_view text);

struct CrashReportConfig {
  std::string release;
  std::string install_id;
  std::string dsn;  // as built in, not yet trimmed
  std::string environment;
  bool crash_reports = false;
  // Where fatal signals leave their spool file; empty: fatal signals are not captured.
  std::filesystem::path spool_dir{};
  // The client's version in its sdk record and user agent.
  std::string client_version = "0.1.1";
};

class CrashClient;
// Keeps the client alive; releasing the last copy flushes (bounded) and stops it.
using ClientHandle = std::shared_ptr<CrashClient>;

// Starts the client (at most once per process in practice). Nothing for an empty or invalid
// endpoint: then nothing is set at all.
ClientHandle telemetry_init(const CrashReportConfig& config);

// Process-wide flags: the user's consent at this moment, and whether the client runs.
std::atomic<bool>& crash_reports_enabled_flag() noexcept;
std::atomic<bool>& crash_reporter_on_flag() noexcept;
// The install id written into every event; unset before telemetry_init.
std::optional<std::string> reported_install_id();
// Sets it unless set already; true when this call set it.
bool set_reported_install_id(std::string id);

namespace detail {
// Tests only: the process as before any telemetry_init (flags off, no install id, no current
// client), so that one test's client leaves nothing to the next. The fatal-signal handlers,
// installed once per process, stay.
void reset_client_state_for_tests();
}  // namespace detail

// The before-send hook: nothing while consent is off, else the event scrubbed.
std::optional<nlohmann::json> before_send_filter(nlohmann::json event);
// The before-breadcrumb hook: breadcrumbs are never kept.
std::optional<nlohmann::json> drop_breadcrumb(nlohmann::json breadcrumb);

// Hands an event to the current client (completed, filtered, queued); no client: nothing.
void capture_event(nlohmann::json event);

// A random version-4 UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string random_uuid();

// ---- fatal signals ----

// Installs the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (and a terminate
// handler) writing to "<spool_dir>/crash-<pid>.spool" while consent is on. The folder is made
// here. The previous handlers are run after ours. The calling thread (the main one) gets an
// alternate signal stack, so that its stack overflowing still leaves a spool.
bool install_fatal_signal_capture(const std::filesystem::path& spool_dir);
// The events of the spool files in `spool_dir`, each file removed once read. Files that do not
// read as a spool are removed too; what is not a regular file is neither read nor waited on. A
// folder that cannot be read gives no events; never throws.
std::vector<nlohmann::json> take_spooled_crashes(const std::filesystem::path& spool_dir);

}  // namespace gw_telemetry
