#pragma once
// The application's built-in configuration: identity, the window table, the content-security
// policy and the updater settings. Parsed once from the JSON compiled into the program.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace palv::fw {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release, without the '-'
  std::string build;  // build metadata, without the '+'

  // MAJOR.MINOR.PATCH[-PRE][+BUILD], numbers without leading zeros.
  static Result<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;
  // Precedence order; build metadata is ignored.
  friend int compare(const SemVer& a, const SemVer& b);
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file; empty in an unsigned build
};

struct AppConfig {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
  std::string build_package_name;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<WindowConfig> windows;
  // Directive → sources, in the order of the configuration.
  std::vector<std::pair<std::string, std::string>> csp;
  UpdaterConfig updater;
};

// Parses the configuration JSON; an error names the bad field.
Result<AppConfig, std::string> parse_app_config(std::string_view json_text);

// The policy header for an HTML document: the directives joined by "; ", with `script_hashes`
// appended to script-src.
std::string csp_header(const AppConfig& config, std::span<const std::string_view> script_hashes);

}  // namespace palv::fw
