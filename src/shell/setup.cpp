#include "shell/setup.hpp"

#include <exception>
#include <mutex>

#include <asio/strand.hpp>
#include <asio/post.hpp>

#include "core/data_dir.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/shipped_gw.hpp"
#include "core/spawn.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "shell/backend.hpp"
#include "shell/log_target.hpp"
#include "shell/update_failure.hpp"
#include "tools/state.hpp"

namespace palv::shell {
namespace {

StartupLinks& links() {
  static StartupLinks l;
  return l;
}

asio::awaitable<void> backend_redial_task(fw::AppHandle app) {
  co_await gateway::redial_relay_gateways(app.state<gateway::GatewayManager>());
}

}  // namespace

void set_startup_links(StartupLinks l) { links() = std::move(l); }
const StartupLinks& startup_links() { return links(); }

void post_discarding_failures(asio::thread_pool::executor_type pool, std::function<void()> work) {
  asio::post(pool, [work = std::move(work)] {
    try {
      work();
    } catch (...) {
    }
  });
}

Status app_setup(const fw::AppHandle& app) {
  // Gateway versions are rated against the shipped gw's; reading it early has the answer
  // cached before the first gateway connects. Nobody waits for it, and a failed read only
  // means a later caller reads it again.
  post_discarding_failures(app.blocking_executor(), [] { (void)palv::shipped_gw_version(); });
  // Saves killed mid-write (a crash, kill -9) leave their temporaries behind, which would stay
  // for ever and count in the history's size.
  asio::post(app.blocking_executor(), [] {
    if (const std::size_t removed = remove_stale_temporaries(palv::data_dir()); removed > 0) {
      PALV_INFO(log_target, "removed the temporaries of interrupted saves", {"count", removed});
    }
  });

  // Nothing on this platform reports gateway-update failures, so the slot stays empty.
  app.manage(std::make_shared<UpdateFailureSlot>());

  if (links().account.start_task) links().account.start_task(app);
  if (links().start_history_task) links().start_history_task(app);
  return {};
}

void register_state_objects(const fw::AppHandle& app,
                            const std::function<void(const fw::AppHandle&)>& register_account) {
  if (register_account) register_account(app);
  // Beside the connections that emit nearly every event: their hand-over stays on one thread.
  app.manage(gateway::GwEvents::create(app.runtime().gateway_executor()));
  // The connections run on the gateway thread (see Runtime::gateway_executor). This machine's
  // gw is recorded in it once connecting this machine has provisioned it: none at start-up.
  auto& manager = app.manage(std::make_shared<gateway::GatewayManager>(
      app.runtime(),
      gateway::GatewayManagerOptions{.clock = &real_clock(), .p2p = links().p2p_dialer, .wsl = std::nullopt}));
  // The actors end while the runtime still runs: parked on a timer or a signal, they would
  // otherwise never unwind.
  app.on_shutdown([&manager] { return gateway::gateway_shutdown(manager); });
  app.manage(std::make_shared<tools::TerminalManager>());
  app.manage(std::make_shared<tools::EditorState>());
  app.manage(std::make_shared<tools::PortForwards>());
  app.manage(std::make_shared<tools::PreviewState>());
}

void install_backend_effects() {
  set_backend_effects(BackendEffects{
      .site_changed = links().account.leave_site,
      .relay_changed =
          [](fw::AppHandle app) {
            spawn_logged(asio::make_strand(app.executor()), backend_redial_task(app),
                         {.target = log_target, .message = "relay redial failed", .level = LogLevel::error});
          },
  });
}

}  // namespace palv::shell
