/*
 * Assembles the application step by step and reports failures as StartupFailure values for the
 * caller to print. assemble_app reads the start-up links, so set_startup_links must have run
 * before it. It joins the commands before building the context, and registers the state objects
 * last because they need the built application's handle. The context is made on a separate thread,
 * which hands its result back through a job on the waiting caller's stack.
 */
#include "shell/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "core/logging.hpp"
#include "push/push_plugin.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"
#include "shell/setup.hpp"
#include "telemetry/command_table.hpp"
#include "telemetry/settings.hpp"
#include "tools/answers.hpp"

namespace palv::shell {
namespace {


// Shared with the context thread without a lock: the caller reads the results only after the join,
// which orders the thread's writes before them.
struct ContextJob {
  std::function<fw::Context()> make;
  std::optional<fw::Context> context;
  std::string failure;
};

// An exception leaving a thread's entry function would end the process, so a failure is kept as
// text and `context` stays empty.
void* build_context_entry(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context.emplace(job->make());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

// The pthread attribute object, destroyed on every path.
struct ThreadAttr {
  pthread_attr_t attr;
  // Keeps the destructor from destroying an attribute object that was never initialised.
  bool ok = false;
  ThreadAttr() { ok = pthread_attr_init(&attr) == 0; }
  ~ThreadAttr() {
    if (ok) pthread_attr_destroy(&attr);
  }
};

}  // namespace

std::vector<fw::Plugin> product_plugins() {
  std::vector<fw::Plugin> out;
  // The push plug-in: its state answers the device commands as this desktop does.
  out.push_back(push::push_plugin());
  // Safe-area insets and the in-app browser are for phones; on this desktop the set-up does
  // nothing.
  out.push_back(fw::Plugin{.key = "palv-insets", .commands = {}, .setup = {}});
  out.push_back(tools::preview_pick_plugin());
  return out;
}

TelemetryHandle start_telemetry() { return telemetry::start_telemetry(); }

void link_telemetry(StartupLinks& links) { links.commands.push_back(telemetry::telemetry_commands()); }

void exit_on_startup_failure(const StartupFailure& failure) {
  if (!failure.report.empty()) std::fprintf(stderr, "%s\n", failure.report.c_str());
  std::fprintf(stderr, "%s\n", failure.message.c_str());
  std::fflush(stderr);
  // _Exit runs no static destructors or exit handlers and may leave streams unflushed, hence the
  // explicit flush before it.
  std::_Exit(startup_failure_exit_code);
}

Result<fw::Context, StartupFailure> build_context_on_thread(std::function<fw::Context()> make) {
  ContextJob job{std::move(make), std::nullopt, {}};
  const StartupFailure no_thread{"unable to create thread with 8MiB stack", {}};
  ThreadAttr attr;
  // The size is 8u << 20, or 8388608 bytes; if it is refused, no thread is started with a smaller
  // stack instead.
  if (!attr.ok || pthread_attr_setstacksize(&attr.attr, context_thread_stack_bytes) != 0) {
    return Err{no_thread};
  }
  pthread_t thread;
  if (pthread_create(&thread, &attr.attr, &build_context_entry, &job) != 0) return Err{no_thread};
  // The handle stays valid until the join, even if the thread has already finished.
  pthread_setname_np(thread, "build-context");
  // No return may come between creation and this join, because the thread writes to the local
  // `job`.
  pthread_join(thread, nullptr);
  // An empty context means `make` threw: a what() of "bad icon" gives the report "building the
  // context failed: bad icon".
  if (!job.context) {
    return Err{StartupFailure{"generated context panicked during creation",
                              "building the context failed: " + job.failure}};
  }
  return std::move(*job.context);
}

Result<fw::App, StartupFailure> assemble_app(fw::AppBuilder builder,
                                             std::function<fw::Context()> make_context) {
  for (auto& plugin : product_plugins()) builder.plugin(std::move(plugin));
  builder.setup(&app_setup);

  // The backend configuration is resolved and logged here, before the account manager that
  // needs it is built.
  (void)backend_current();
  std::function<void(const fw::AppHandle&)> register_account;
  // Without an account link, `register_account` stays empty and registration skips it. A throw
  // from build() is not caught here and reaches the caller.
  if (const auto& build = startup_links().account.build) register_account = build();
  install_backend_effects();
  auto dispatcher = app_dispatcher();
  if (!dispatcher) return Err{StartupFailure{dispatcher.error(), {}}};
  builder.invoke_handler(command_handler(std::make_shared<const CommandDispatcher>(std::move(dispatcher).value())));

  auto context = build_context_on_thread(std::move(make_context));
  if (!context) return Err{std::move(context).error()};
  auto app = builder.build(std::move(context).value());
  if (!app) {
    return Err{StartupFailure{"error while building the application: " + app.error(), {}}};
  }
  try {
    // Registering a type twice throws, which becomes a failure with the same prefix as a failed
    // build.
    register_state_objects(app.value().handle(), register_account);
  } catch (const std::exception& e) {
    return Err{StartupFailure{std::string("error while building the application: ") + e.what(), {}}};
  }
  return std::move(app).value();
}

}  // namespace palv::shell
