// palvenor: the process entry. Assembles the application in its fixed order and hands the
// main thread to the window system's loop for the rest of the process.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/data_dir.hpp"
#include "core/logging.hpp"
#include "framework/generated_context.hpp"
#include "framework/run.hpp"
#include "framework/updater_plugin.hpp"
#include "shell/account_link.hpp"
#include "shell/history_link.hpp"
#include "shell/hosts_link.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"

namespace palv::fw::packs {
const AssetPack& frontend_assets();
}

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(palv::shell::startup_failure_exit_code);
}

[[noreturn]] void run_app() {
  using namespace palv;
  if (auto logging = install_logging(logging_options_from_env()); !logging) fail(logging.error());
  // Held until the process ends.
  static const shell::TelemetryHandle telemetry = shell::start_telemetry();

  fw::AppBuilder builder = fw::desktop_builder();
  builder.plugin(fw::notification_plugin());
  builder.plugin(fw::updater_plugin());
  builder.plugin(fw::process_plugin());
  builder.plugin(fw::opener_plugin());
  shell::StartupLinks links = shell::account_startup_links();
  shell::link_history(links);
  shell::set_startup_links(std::move(links));
  shell::link_host_commands();

  auto app = shell::assemble_app(std::move(builder), [] {
    return fw::generated_context(fw::packs::frontend_assets());
  });
  if (!app) {
    if (!app.error().report.empty()) std::fprintf(stderr, "%s\n", app.error().report.c_str());
    fail(app.error().message);
  }
  fw::RunOptions options;
  options.data_dir = data_dir() / "webview";
  options.on_page_loaded = [](const std::string& label) {
    PALV_INFO("shell", "page loaded", {"window", label});
  };
  auto code = fw::run(std::move(app).value(), std::move(options));
  if (!code) {
    constexpr std::string_view setup_failure = "error encountered during setup hook: ";
    fail(code.error().starts_with(setup_failure) ? "Failed to setup app: " + code.error()
                                                 : code.error());
  }
  std::exit(code.value());
}

}  // namespace

int main() {
  try {
    run_app();
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
