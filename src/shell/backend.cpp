/*
 * Decides which site and relay the application talks to, and lets the page change them. Each
 * setting is resolved from the environment, then backend.json, then the build's default, and the
 * result is cached in one process-wide State on first use. A change runs under set_lock: it works
 * out the next configuration, lets the account leave the old site, writes the file, replaces the
 * cached value and only then announces it. The file is edited under a lock of its own, so a save
 * starts from what is on disk at that moment.
 */
#include "shell/backend.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "framework/app_handle.hpp"

#ifndef PALV_DEFAULT_SITE_ORIGIN
#error "PALV_DEFAULT_SITE_ORIGIN must be set by the build"
#endif
#ifndef PALV_DEFAULT_RELAY_URL
#error "PALV_DEFAULT_RELAY_URL must be set by the build"
#endif

namespace palv::shell {
namespace {

constexpr std::string_view log_target = "backend";
// backend.json holds two URLs; anything far larger is not ours and is not read into memory.
constexpr std::size_t max_backend_file_bytes = 1u << 20;

// Describes how one setting is resolved. The label goes both into the log and into the check,
// which returns the value to use or an error.
struct Setting {
  std::string_view label;  // as used at resolution
  const char* variable;
  Result<std::string> (*check)(std::string_view, std::string_view);
  std::string_view fallback;
};

const Setting site_setting{"site URL", site_origin_variable, &check_site_url,
                           PALV_DEFAULT_SITE_ORIGIN};
const Setting relay_setting{"relay URL", relay_url_variable, &check_relay_url,
                            PALV_DEFAULT_RELAY_URL};

struct State {
  std::shared_mutex mutex;
  std::optional<BackendConfig> current;  // guarded by mutex
  // Serialises backend_config_set: each call reads, edits and writes backend.json and must
  // not interleave with another (the atomic write of one target is not safe to run twice at
  // once, and the later call must start from the earlier one's result).
  AsyncMutex set_lock;
  std::mutex effects_mutex;
  BackendEffects effects;  // guarded by effects_mutex
};

State& state() {
  // Built on first use, which the language makes safe when several threads arrive at once.
  static State s;
  return s;
}

std::string system_error_text(const std::error_code& ec) { return ec.message(); }

// A value that fails its check is logged and the next source is tried, so a bad environment
// variable falls back to the saved value and then to the default. The saved value is checked even
// when the environment wins, so its warning can appear in that case too.
BackendSetting resolve_setting(const Setting& setting, const std::optional<std::string>& saved) {
  std::optional<std::string> from_env;
  if (const char* raw = std::getenv(setting.variable)) {
    const std::string_view value(raw);
    // A variable that is blank or not valid UTF-8 is treated as unset, without a warning.
    if (is_valid_utf8(value) && !trim_white_space(value).empty()) {
      auto checked = setting.check(setting.label, value);
      if (checked) {
        from_env = std::move(checked).value();
      } else {
        PALV_WARN(log_target, "ignoring the " + std::string(setting.label),
                  {"err", checked.error()}, {"source", setting.variable});
      }
    }
  }
  std::optional<std::string> from_file;
  if (saved) {
    // Checked again on reading, because the file can be edited outside this program.
    auto checked = setting.check(setting.label, *saved);
    if (checked) {
      from_file = std::move(checked).value();
    } else {
      PALV_WARN(log_target, "ignoring the " + std::string(setting.label),
                {"err", checked.error()}, {"source", "backend.json"});
    }
  }
  BackendSetting out;
  out.fallback = std::string(setting.fallback);
  if (from_env) {
    out.value = std::move(*from_env);
    out.source = SettingSource::env;
  } else if (from_file) {
    out.value = std::move(*from_file);
    out.source = SettingSource::saved;
  } else {
    out.value = out.fallback;
    out.source = SettingSource::default_value;
  }
  return out;
}

std::filesystem::path backend_path() { return data_dir() / std::string(backend_file_name); }

// Reads the members of a parsed backend.json; the error describes the first bad member.
Result<BackendFile> read_backend_members(const nlohmann::json& doc) {
  // Unknown members are ignored and null counts as absent, but one member of the wrong type fails
  // the whole document, so its good members are not used either.
  if (!doc.is_object()) return err("expected a JSON object");
  BackendFile out;
  for (const char* key : {"site_origin", "relay_url"}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return err(std::string("`") + key + "` is not a string");
    (std::string_view(key) == "site_origin" ? out.site_origin : out.relay_url) =
        it->get<std::string>();
  }
  if (auto it = doc.find("relay_urls"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return err("`relay_urls` is not a list");
    for (const auto& item : *it) {
      if (!item.is_string()) return err("`relay_urls` holds a value that is not a string");
      out.relay_urls.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::string_view setting_source_name(SettingSource source) noexcept {
  switch (source) {
    case SettingSource::env: return "env";
    case SettingSource::saved: return "saved";
    case SettingSource::build: return "build";
    case SettingSource::default_value: return "default";
  }
  return "default";
}

nlohmann::ordered_json backend_view(const BackendConfig& config) {
  auto setting = [](const BackendSetting& s) {
    nlohmann::ordered_json j;
    j["value"] = s.value;
    j["source"] = setting_source_name(s.source);
    j["fallback"] = s.fallback;
    return j;
  };
  nlohmann::ordered_json view;
  view["site_origin"] = setting(config.site_origin);
  view["relay_url"] = setting(config.relay_url);
  return view;
}

std::string_view default_site_origin() noexcept { return site_setting.fallback; }
std::string_view default_relay_url() noexcept { return relay_setting.fallback; }

BackendConfig resolve_backend(const BackendFile& file) {
  BackendConfig out;
  out.site_origin = resolve_setting(site_setting, file.site_origin);
  std::optional<std::string> saved_relay;
  // The list wins over the single relay_url. Its entries are joined with commas, "a" and "b"
  // giving "a,b", so that a list and a single relay go through the same check as one text.
  if (!file.relay_urls.empty()) {
    std::string joined;
    for (const auto& u : file.relay_urls) {
      if (!joined.empty()) joined += ',';
      joined += u;
    }
    saved_relay = std::move(joined);
  } else {
    saved_relay = file.relay_url;
  }
  out.relay_url = resolve_setting(relay_setting, saved_relay);
  return out;
}

BackendConfig backend_current() {
  auto& s = state();
  {
    // Once the configuration is loaded, readers share the lock and take a copy, so a later change
    // cannot alter what they hold.
    std::shared_lock lock(s.mutex);
    if (s.current) return *s.current;
  }
  std::unique_lock lock(s.mutex);
  // Looked at again because another thread may have loaded the configuration between the two
  // locks. The file is read with the lock held, so nothing called from here may call
  // backend_current, which would wait on itself.
  if (!s.current) {
    s.current = resolve_backend(load_backend_file());
    PALV_INFO(log_target, "backend", {"site", s.current->site_origin.value},
              {"site_source", setting_source_name(s.current->site_origin.source)},
              {"relay", s.current->relay_url.value},
              {"relay_source", setting_source_name(s.current->relay_url.source)});
  }
  return *s.current;
}

std::vector<std::string> configured_relay_urls() {
  return split_relay_urls(backend_current().relay_url.value);
}

std::optional<std::string> relay_url_override() {
  auto config = backend_current();
  // The source decides, not the value: a saved relay equal to the default still counts as an
  // override.
  if (config.relay_url.source == SettingSource::default_value) return std::nullopt;
  return std::move(config.relay_url.value);
}

// Every failure ends in an empty BackendFile, which resolves to the environment or the defaults;
// callers cannot tell a broken file from a missing one.
BackendFile load_backend_file() {
  const auto path = backend_path();
  // Never waits on a FIFO or a device standing in the file's place.
  auto bytes = read_file_capped(path, max_backend_file_bytes);
  if (!bytes) {
    const FileReadFault fault = bytes.error().fault;
    // A missing file is the ordinary state when nothing has been saved, so it is not logged.
    if (fault != FileReadFault::missing) {
      PALV_WARN(log_target,
                fault == FileReadFault::too_large ? "backend.json does not parse; using the defaults"
                                                  : "reading backend.json failed; using the defaults",
                {"err", file_read_error_text(bytes.error(), max_backend_file_bytes)}, {"path", path});
    }
    return {};
  }
  auto doc = parse_json(*bytes);
  if (!doc) {
    PALV_WARN(log_target, "backend.json does not parse; using the defaults",
              {"err", doc.error().text()}, {"path", path});
    return {};
  }
  auto file = read_backend_members(doc.value());
  if (!file) {
    PALV_WARN(log_target, "backend.json does not parse; using the defaults", {"err", file.error()},
              {"path", path});
    return {};
  }
  return std::move(file).value();
}

Status save_backend_file(const BackendFile& file) {
  const auto dir = data_dir();
  const auto path = dir / std::string(backend_file_name);
  // With nothing left to save the file is removed, so all settings fall back together; a file that
  // is already gone counts as success.
  if (!file.site_origin && !file.relay_url && file.relay_urls.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return err("removing backend.json: " + system_error_text(ec));
    }
    return {};
  }
  if (auto made = create_private_folders(dir); !made) {
    return err("saving backend.json: " + system_error_text(made.error()));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (file.site_origin) doc["site_origin"] = *file.site_origin;
  if (file.relay_url) doc["relay_url"] = *file.relay_url;
  if (!file.relay_urls.empty()) doc["relay_urls"] = file.relay_urls;
  auto written = atomic_write(path, dump_json_pretty(doc));
  if (!written) return err("saving backend.json: " + system_error_text(written.error()));
  return {};
}

Status save_backend_change(const std::function<void(BackendFile&)>& change) {
  // Read again under the file's lock across processes: a setting kept as saved (one this
  // process takes from the environment) keeps what is saved now, which another client may have
  // changed since (while the account left the old site, for one).
  static std::mutex local;
  // Held until the function returns, so the read, the edit and the write below form one step.
  auto held = lock_data_file(local, backend_path());
  if (!held) return err("saving backend.json: " + system_error_text(held.error()));
  // The change is applied to the file as it is now, not to a copy the caller read earlier.
  BackendFile file = load_backend_file();
  change(file);
  return save_backend_file(file);
}

// No relay clears both members. One relay "a" is stored as relay_url alone; two, "a" and "b", give
// relay_url "a" and relay_urls ["a", "b"].
void put_relay(BackendFile& file, const std::optional<std::string>& relay) {
  auto urls = relay ? split_relay_urls(*relay) : std::vector<std::string>{};
  // The first URL is copied before the list is moved below.
  file.relay_url = urls.empty() ? std::nullopt : std::optional<std::string>(urls.front());
  if (urls.size() >= 2) {
    file.relay_urls = std::move(urls);
  } else {
    // Needed because resolve_backend prefers the list: an old one left here would override the new
    // single relay.
    file.relay_urls.clear();
  }
}

void set_backend_effects(BackendEffects effects) {
  auto& s = state();
  std::lock_guard lock(s.effects_mutex);
  s.effects = std::move(effects);
}

namespace {

// An argument that is absent, null or blank saves nothing; anything else must pass `check`.
Result<std::optional<std::string>> check_argument(
    const std::optional<std::string>& raw, std::string_view label,
    Result<std::string> (*check)(std::string_view, std::string_view)) {
  // An empty optional inside a successful result means "save nothing", which clears the stored
  // setting and is not an error.
  if (!raw) return std::optional<std::string>{};
  const std::string_view trimmed = trim_white_space(*raw);
  if (trimmed.empty()) return std::optional<std::string>{};
  auto checked = check(label, trimmed);
  if (!checked) return err(std::move(checked).error());
  return std::optional<std::string>{std::move(checked).value()};
}

}  // namespace

asio::awaitable<Result<BackendConfig>> backend_config_set(fw::AppHandle app,
                                                          std::optional<std::string> site_origin,
                                                          std::optional<std::string> relay_url) {
  // Both arguments are checked before the lock is taken or anything changes, so a bad relay URL
  // also keeps a good site URL from being saved.
  auto site = check_argument(site_origin, "Site URL", &check_site_url);
  if (!site) co_return Err{std::move(site).error()};
  auto relay = check_argument(relay_url, "Relay URL", &check_relay_url);
  if (!relay) co_return Err{std::move(relay).error()};

  auto& s = state();
  // Held to the end of the coroutine, across the awaited site change as well; an effect that
  // awaited backend_config_set from there would never finish.
  auto guard = co_await s.set_lock.lock();

  // Read after the lock is taken, so it includes the result of a call that finished just before.
  const BackendConfig old = backend_current();
  // A setting that comes from the environment keeps its saved value; its argument was only
  // checked.
  const auto change = [&](BackendFile& saved) {
    // Copies the checked value instead of moving it, because this change is applied twice: to the
    // forecast below and to the file when it is saved.
    if (old.site_origin.source != SettingSource::env) saved.site_origin = site.value();
    if (old.relay_url.source != SettingSource::env) put_relay(saved, relay.value());
  };
  // This copy only serves to work out the next configuration; save_backend_change reads the file
  // afresh for the write.
  BackendFile file = load_backend_file();
  change(file);

  BackendConfig next = resolve_backend(file);
  // Compares values and not sources: saving the default's own URL changes the source to "saved"
  // but does not sign the user out.
  const bool site_changed = next.site_origin.value != old.site_origin.value;
  const bool relay_changed = next.relay_url.value != old.relay_url.value;

  BackendEffects effects;
  {
    // The callbacks are copied out so that the mutex is not held while they run or across a
    // suspension, after which the coroutine may resume on another thread.
    std::lock_guard lock(s.effects_mutex);
    effects = s.effects;
  }
  // The account leaves the old site before the file is written; a save that then fails is
  // reported, and the sign-out stands (the session belonged to the site being left).
  if (site_changed && effects.site_changed) {
    co_await effects.site_changed(
        app, "Signed out of " + url_host(old.site_origin.value) + ": the server changed.");
  }
  // On failure the cached configuration is left as it was, so the process goes on using the old
  // servers.
  if (auto saved = save_backend_change(change); !saved) co_return Err{saved.error()};

  {
    std::unique_lock lock(s.mutex);
    s.current = next;
  }
  PALV_INFO(log_target, "backend changed", {"site", next.site_origin.value},
            {"relay", next.relay_url.value}, {"site_changed", site_changed},
            {"relay_changed", relay_changed});
  // The change is already saved and in force here, so a failed announcement is logged and does not
  // fail the call.
  try {
    app.emit_json_text("backend-changed", dump_json(backend_view(next)));
  } catch (const std::exception& e) {
    PALV_WARN(log_target, "failed to emit backend-changed", {"err", e.what()});
  }
  // Runs for a new site as well as for a new relay, and after the cached value is replaced, so the
  // effect sees the new configuration through backend_current.
  if ((site_changed || relay_changed) && effects.relay_changed) effects.relay_changed(app);
  co_return next;
}

namespace detail {
void reset_backend_for_tests() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // The next backend_current then reads the environment and the file again; callbacks that were
  // set stay in place.
  s.current.reset();
}
}  // namespace detail

}  // namespace palv::shell
