#pragma once
// The desktop runner: the window table's windows over GTK 3 / WebKitGTK, the page served from
// the embedded assets under the application's own origin, the bridge between page and native
// commands, and the main loop on the calling (main) thread.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "framework/app.hpp"
#include "framework/updater_plugin.hpp"

namespace palv::fw {

// The page's origin: a custom scheme registered as secure and CORS-enabled.
inline constexpr std::string_view app_scheme = "palvenor";
inline constexpr std::string_view app_origin = "palvenor://localhost";

// The builder with the framework's defaults: the core plug-ins, the window plug-in included.
AppBuilder desktop_builder();

// The framework's stock plug-ins, for the application to add in its own order.
Plugin notification_plugin();
Plugin opener_plugin();
Plugin process_plugin();

// A colour of the window before the page draws.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct RunOptions {
  // The page's persistent website data (local storage, IndexedDB) lives under this folder.
  std::filesystem::path data_dir;
  // Hands an http, https, mailto or tel address to the system; tests replace it.
  std::function<bool(const std::string& uri)> open_external;
  // Main thread: a window's page finished loading the document at `uri`.
  std::function<void(const std::string& label, const std::string& uri)> on_page_loaded;
  // A WebDriver session started this run for a test (automation_for_process allowed it): the
  // driver may take the window, and the page's storage is ephemeral. Otherwise the driver's
  // inspector address is dropped from the environment before WebKit can open it.
  bool automation = false;
  // The page's background in its light and dark theme: the window and the view are painted in
  // the one the system's dark preference picks until the page draws, so that the first frame
  // is not white. None: the toolkit's defaults.
  struct FirstFrame {
    Rgb light;
    Rgb dark;
  };
  std::optional<FirstFrame> first_frame;
};

// The application's name as the WebDriver capability `browserName` must give it.
inline constexpr std::string_view automation_browser_name = "Palvenor";

// Creates the windows, runs the setup hook, loads the pages and runs the main loop until it
// ends. Returns the loop's exit code; when a restart was asked, replaces the process instead.
// Errors: no display, or the setup hook's error.
Result<int, std::string> run(App app, RunOptions options);

// Main thread: ends the web process of window `label`'s page as a crash would (tests).
void terminate_page(const std::string& label);

// Main thread: saves a PNG of window `label`'s page to `png`; `done` gets the outcome.
void snapshot_window(const std::string& label, const std::filesystem::path& png,
                     std::function<void(Status)> done);

}  // namespace palv::fw
