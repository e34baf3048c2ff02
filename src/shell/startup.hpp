#pragma once
// Assembling the application: the product's plug-ins after the framework's, the setup hook,
// the account manager, the command dispatcher, the generated context built on a thread of its
// own, the application built from them, and the shared state objects.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "framework/app.hpp"
#include "shell/setup.hpp"

namespace palv::shell {

// Every start-up failure ends the process with this code.
inline constexpr int startup_failure_exit_code = 101;
// The stack of the thread that builds the generated context.
inline constexpr std::size_t context_thread_stack_bytes = 8u << 20;

// The product's own plug-ins in their order: palv-push, palv-insets, preview-pick.
std::vector<fw::Plugin> product_plugins();

// Held for the life of the process; empty in a build without a crash-report address.
using TelemetryHandle = std::shared_ptr<void>;
TelemetryHandle start_telemetry();
// Adds the telemetry commands' table to `links`.
void link_telemetry(StartupLinks& links);

struct StartupFailure {
  std::string message;     // one line for standard error
  std::string report;      // what went wrong before it, when there is more to say
};

// Writes the failure's report (when it has one) and then its line to standard error, and ends
// the process with startup_failure_exit_code. Nothing is unwound: no teardown runs.
[[noreturn]] void exit_on_startup_failure(const StartupFailure& failure);

// Runs `make` on a thread with an 8 MiB stack and waits for it. An exception thrown by `make`
// is the failure "generated context panicked during creation".
Result<fw::Context, StartupFailure> build_context_on_thread(std::function<fw::Context()> make);

// From the framework's builder (its own plug-ins already added) to the built application
// with every state object registered, in the start-up order. The setup hook runs later,
// when a runner starts the application.
Result<fw::App, StartupFailure> assemble_app(fw::AppBuilder builder,
                                             std::function<fw::Context()> make_context);

}  // namespace palv::shell
