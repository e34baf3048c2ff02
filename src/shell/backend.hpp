#pragma once
// The backend configuration: the site origin and the relay URL list, each with the place it
// came from (environment variable, backend.json, built-in default). Resolved once per process
// on first use, kept behind a read-write lock, and replaced only by backend_config_set.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "framework/app_handle.hpp"
#include "shell/backend_urls.hpp"

namespace palv::shell {

enum class SettingSource { env, saved, build, default_value };

// "env", "saved", "build", "default".
std::string_view setting_source_name(SettingSource source) noexcept;

struct BackendSetting {
  std::string value;
  SettingSource source = SettingSource::default_value;
  std::string fallback;  // the built-in default, also when another source wins
};

struct BackendConfig {
  BackendSetting site_origin;  // scheme://host[:port], no path, no trailing slash
  BackendSetting relay_url;    // one or more such URLs joined by ",", no duplicates
};

// The page's view: {site_origin: {value, source, fallback}, relay_url: {...}} in that order.
nlohmann::ordered_json backend_view(const BackendConfig& config);

// The content of backend.json; every member optional, unknown members ignored when read.
struct BackendFile {
  std::optional<std::string> site_origin;
  std::optional<std::string> relay_url;  // the first saved relay URL
  std::vector<std::string> relay_urls;   // all of them, only when there are two or more
  friend bool operator==(const BackendFile&, const BackendFile&) = default;
};

inline constexpr const char* site_origin_variable = "PALVENOR_SITE_ORIGIN";
inline constexpr const char* relay_url_variable = "PALVENOR_RELAY_URL";
inline constexpr std::string_view backend_file_name = "backend.json";

// The built-in defaults of this build.
std::string_view default_site_origin() noexcept;
std::string_view default_relay_url() noexcept;

// A copy of the current configuration; resolves and logs it on the first call. Any thread.
BackendConfig backend_current();
// The current relay value split into its URLs.
std::vector<std::string> configured_relay_urls();
// The relay value unless it is the built-in default.
std::optional<std::string> relay_url_override();

// backend.json of the data directory; unreadable is empty, unparsable is logged and empty.
BackendFile load_backend_file();
// Writes the file with only its present members, or deletes it when nothing is saved.
Status save_backend_file(const BackendFile& file);
// Applies `change` to the file as it is now and saves it, under backend.json.lock across
// processes, so that what the change leaves alone keeps another client's latest save.
Status save_backend_change(const std::function<void(BackendFile&)>& change);
// The configuration from `file`, the environment (read afresh) and the defaults.
BackendConfig resolve_backend(const BackendFile& file);
// Puts a relay value (or none) into the file: relay_url is the first URL, relay_urls the whole
// list when it holds two or more.
void put_relay(BackendFile& file, const std::optional<std::string>& relay);

// What a change of the configuration does outside this module. The shell installs the real
// ones at start-up (account sign-out, gateway redial); tests install observers.
struct BackendEffects {
  // The site origin changed: act on the account. `reason` is the signed-out text naming the
  // site being left. Runs before the reply, awaited.
  std::function<asio::awaitable<void>(fw::AppHandle app, std::string reason)> site_changed;
  // The site or the relay changed: start the redial of relay-connected gateways; must not wait.
  std::function<void(fw::AppHandle app)> relay_changed;
};
void set_backend_effects(BackendEffects effects);

// The command: checks both arguments (absent, null or blank means none), saves, acts on the
// account, replaces the configuration, emits backend-changed and starts the redial. Calls are
// serialised against each other. The error is the text for the page.
asio::awaitable<Result<BackendConfig>> backend_config_set(fw::AppHandle app,
                                                          std::optional<std::string> site_origin,
                                                          std::optional<std::string> relay_url);

namespace detail {
// Tests only: forgets the resolved configuration so that the next read resolves afresh.
void reset_backend_for_tests();
}  // namespace detail

}  // namespace palv::shell
