// palvenor: the process entry. Assembles the application in its fixed order and hands the
// main thread to the window system's loop for the rest of the process.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "core/child_groups.hpp"
#include "core/data_dir.hpp"
#include "core/logging.hpp"
#include "framework/automation.hpp"
#include "framework/generated_context.hpp"
#include "framework/run.hpp"
#include "framework/updater_plugin.hpp"
#include "shell/product_links.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "shell/webview_folder.hpp"

namespace palv::fw::packs {
const AssetPack& frontend_assets();
}

namespace {

[[noreturn]] void fail(const std::string& message) {
  palv::shell::exit_on_startup_failure({message, {}});
}

[[noreturn]] void run_app(const std::vector<std::string_view>& args) {
  using namespace palv;
  // Before any child is started, and before the crash reporter, which hands a crash on to
  // these handlers.
  end_child_groups_on_fatal_signals();
  if (auto logging = install_logging(logging_options_from_env()); !logging) fail(logging.error());
  // Held until the process ends.
  static const shell::TelemetryHandle telemetry = shell::start_telemetry();

  fw::AppBuilder builder = fw::desktop_builder();
  builder.plugin(fw::notification_plugin());
  builder.plugin(fw::updater_plugin());
  builder.plugin(fw::process_plugin());
  builder.plugin(fw::opener_plugin());
  shell::set_startup_links(shell::product_startup_links());

  auto app = shell::assemble_app(std::move(builder), [] {
    return fw::generated_context(fw::packs::frontend_assets());
  });
  if (!app) shell::exit_on_startup_failure(app.error());
  fw::RunOptions options;
  // The window keeps the page's storage in "webview/{data,cache}" under this folder.
  shell::move_doubled_webview_folder(data_dir());
  options.data_dir = data_dir();
  // The page's --cx-canvas in its light and dark theme (frontend/src/theme/variables.css).
  options.first_frame = fw::RunOptions::FirstFrame{.light = {0xf7, 0xf6, 0xf2}, .dark = {0x1c, 0x1b, 0x19}};
  options.on_page_loaded = [](const std::string& label, const std::string&) {
    PALV_INFO("shell", "page loaded", {"window", label});
  };
  const fw::AutomationDecision automation = fw::automation_for_process(args);
  if (!automation.refusal.empty())
    PALV_WARN("shell", "automation refused", {"reason", automation.refusal});
  options.automation = automation.allowed;
  auto code = fw::run(std::move(app).value(), std::move(options));
  if (!code) {
    constexpr std::string_view setup_failure = "error encountered during setup hook: ";
    fail(code.error().starts_with(setup_failure) ? "Failed to setup app: " + code.error()
                                                 : code.error());
  }
  std::exit(code.value());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run_app(std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
