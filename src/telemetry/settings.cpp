#include "telemetry/settings.hpp"

#include <mutex>
#include <system_error>

#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "framework/command.hpp"
#include "telemetry/page_errors.hpp"

#ifndef PALV_CRASH_REPORT_DSN
#error "PALV_CRASH_REPORT_DSN must be defined by the build"
#endif
#ifndef PALV_ANALYTICS_KEY
#error "PALV_ANALYTICS_KEY must be defined by the build"
#endif
#ifndef PALV_ANALYTICS_HOST
#error "PALV_ANALYTICS_HOST must be defined by the build"
#endif
#ifndef PALV_DEFAULT_ANALYTICS_HOST
#error "PALV_DEFAULT_ANALYTICS_HOST must be defined by the build"
#endif
#ifndef PALV_VERSION
#error "PALV_VERSION must be defined by the build"
#endif

namespace palv::telemetry {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::string_view log_target = "telemetry";
constexpr std::string_view file_name = "telemetry.json";
constexpr std::size_t max_file_bytes = 64 * 1024;

std::mutex settings_mutex;
std::optional<TelemetrySettings> cache;
std::optional<TelemetryBuild> build_override;

enum class ReadOutcome { read, missing, unreadable };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::missing;
  std::string text;  // empty for a file too large to be ours: read as damaged
};

// Never blocks: the page asks for the status on load, on the main thread, and a FIFO here would
// freeze the window.
FileRead read_file(const std::filesystem::path& path) {
  auto bytes = read_file_capped(path, max_file_bytes);
  if (bytes) return {ReadOutcome::read, std::move(bytes).value()};
  switch (bytes.error().fault) {
    case FileReadFault::missing: return {ReadOutcome::missing, {}};
    case FileReadFault::too_large: return {ReadOutcome::read, {}};
    case FileReadFault::unreadable:
    case FileReadFault::not_a_file:
      PALV_WARN(log_target, "reading telemetry.json failed; both consents count as off",
                {"err", file_read_error_text(bytes.error(), max_file_bytes)});
      return {ReadOutcome::unreadable, {}};
  }
  return {ReadOutcome::unreadable, {}};
}

std::filesystem::path file_path() { return data_dir() / file_name; }

std::string trimmed_host(std::string_view host) {
  host = trim_white_space(host);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return host.empty() ? default_analytics_host() : std::string(host);
}

}  // namespace

TelemetryBuild telemetry_build() {
  static const TelemetryBuild built{PALV_CRASH_REPORT_DSN, PALV_ANALYTICS_KEY, PALV_ANALYTICS_HOST};
  std::lock_guard lock(settings_mutex);
  return build_override ? *build_override : built;
}

std::string default_analytics_host() { return PALV_DEFAULT_ANALYTICS_HOST; }

namespace {

// The settings as telemetry.json holds them now; a missing id is made, and the file written
// again when it needs it. The caller holds settings_mutex and the file's lock across processes.
TelemetrySettings settings_on_disk() {
  const FileRead file = read_file(file_path());
  TelemetrySettings settings;
  bool save = true;
  std::optional<TelemetrySettings> parsed;
  if (file.outcome == ReadOutcome::read) parsed = parse_telemetry_file(file.text);
  if (parsed) {
    settings = std::move(*parsed);
    save = settings.install_id.empty();
  } else if (file.outcome == ReadOutcome::read) {
    // Not the defaults with a new id: damage must never turn reporting on (the crash-report
    // default is on), and the install id it still holds stays the same.
    settings = recover_telemetry_file(file.text);
  } else if (file.outcome == ReadOutcome::unreadable) {
    // It may hold a choice we cannot see: off, and the file stays as it is.
    settings = TelemetrySettings{.crash_reports = false, .usage = false, .install_id = {}};
    save = false;
  }
  if (settings.install_id.empty()) settings.install_id = gw_telemetry::random_uuid();
  if (save) (void)save_telemetry_settings(settings);  // a failure changes nothing here
  return settings;
}

// What a change starts from: the file when it reads (another client on the data directory may
// have saved since), else this process's copy (a hand-edited or damaged file does not undo
// this process's choices). The caller holds settings_mutex and the file's lock across processes.
TelemetrySettings settings_to_change() {
  const FileRead file = read_file(file_path());
  std::optional<TelemetrySettings> saved;
  if (file.outcome == ReadOutcome::read) saved = parse_telemetry_file(file.text);
  if (!saved) return cache ? *cache : settings_on_disk();
  if (saved->install_id.empty()) saved->install_id = cache ? cache->install_id : gw_telemetry::random_uuid();
  return *saved;
}

}  // namespace

TelemetrySettings load_telemetry_settings() {
  std::lock_guard lock(settings_mutex);
  if (cache) return *cache;
  // Two clients starting together would each make an id, and one would then run with an id the
  // file no longer holds. Without the lock (a data folder that cannot be written) the settings
  // are read all the same.
  const auto shared = CrossProcessLock::acquire(file_path());
  cache = settings_on_disk();
  return *cache;
}

Status save_telemetry_settings(const TelemetrySettings& settings) {
  const auto path = file_path();
  if (auto made = create_private_folders(path.parent_path()); !made) {
    return err("saving telemetry.json: " + made.error().message());
  }
  if (auto written = atomic_write(path, render_telemetry_file(settings)); !written) {
    return err("saving telemetry.json: " + written.error().message());
  }
  return {};
}

Ordered telemetry_status_of(const TelemetrySettings& settings, const TelemetryBuild& build) {
  Ordered out;
  out["crash_reports"] = settings.crash_reports;
  out["usage"] = settings.usage;
  out["crash_reports_available"] = !trim_white_space(build.crash_report_dsn).empty();
  const std::string_view key = trim_white_space(build.analytics_key);
  if (key.empty()) {
    out["usage_config"] = nullptr;
  } else {
    Ordered config;
    config["key"] = std::string(key);
    config["host"] = trimmed_host(build.analytics_host);
    out["usage_config"] = std::move(config);
  }
  out["install_id"] = settings.install_id;
  return out;
}

Ordered current_telemetry_status() {
  return telemetry_status_of(load_telemetry_settings(), telemetry_build());
}

std::string serialize_telemetry_status(const Ordered& status) { return dump_json(status); }

Result<Ordered> update_telemetry_settings(std::optional<bool> crash_reports,
                                          std::optional<bool> usage) {
  TelemetrySettings next;
  {
    // Another client on the data directory may have changed the other consent since this
    // process read the file; it must stay as that client chose.
    std::lock_guard lock(settings_mutex);
    auto shared = CrossProcessLock::acquire(file_path());
    if (!shared) return err("saving telemetry.json: " + shared.error().message());
    next = settings_to_change();
    if (crash_reports) next.crash_reports = *crash_reports;
    if (usage) next.usage = *usage;
    if (auto saved = save_telemetry_settings(next); !saved) return err(saved.error());
    cache = next;
  }
  gw_telemetry::crash_reports_enabled_flag().exchange(next.crash_reports);
  return current_telemetry_status();
}

gw_telemetry::ClientHandle start_telemetry() {
  return start_telemetry_with(telemetry_build().crash_report_dsn);
}

gw_telemetry::ClientHandle start_telemetry_with(const std::string& dsn) {
  if (trim_white_space(dsn).empty()) return nullptr;
  const TelemetrySettings settings = load_telemetry_settings();
  gw_telemetry::CrashReportConfig config;
  config.release = std::string("palvenor-app@") + PALV_VERSION;
  config.install_id = settings.install_id;
  config.dsn = dsn;
  config.environment = "production";
  config.crash_reports = settings.crash_reports;
  config.spool_dir = data_dir() / "crash-reports";
  // Made here, so that a first run's data directory is private too (the capture makes only
  // what is missing, with the default mode); a failure leaves the capture to say so.
  (void)create_private_folders(config.spool_dir);
  config.client_version = PALV_VERSION;
  return gw_telemetry::telemetry_init(config);
}

void telemetry_status_command(fw::CommandRequest& request) {
  request.resolve_json_text(serialize_telemetry_status(current_telemetry_status()));
}

void telemetry_set_command(fw::CommandRequest& request) {
  auto crash = request.optional_arg<bool>("crashReports");
  auto usage = request.optional_arg<bool>("usage");
  if (!crash || !usage) {
    request.reject(!crash ? crash.error() : usage.error());
    return;
  }
  auto status = update_telemetry_settings(crash.value(), usage.value());
  if (!status) {
    request.reject(status.error());
    return;
  }
  request.resolve_json_text(serialize_telemetry_status(status.value()));
}

void telemetry_report_error_command(fw::CommandRequest& request) {
  auto name = request.arg<std::string>("name");
  auto message = request.arg<std::string>("message");
  auto stack = request.optional_arg<std::string>("stack");
  auto handled = request.arg<bool>("handled");
  if (!name || !message || !stack || !handled) {
    request.reject(!name ? name.error() : !message ? message.error() : !stack ? stack.error() : handled.error());
    return;
  }
  report_webview_error(name.value(), message.value(), stack.value(), handled.value());
  request.resolve(nullptr);
}

namespace detail {
void reset_telemetry_for_tests(std::optional<TelemetryBuild> build) {
  std::lock_guard lock(settings_mutex);
  cache.reset();
  build_override = std::move(build);
}
}  // namespace detail

}  // namespace palv::telemetry
