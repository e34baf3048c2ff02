/*
 * Joins the session history to the start-up in two stages: linking stores a command table and a
 * callback, and the setup hook later runs that callback, which wraps two gateway calls and a clock
 * in an environment and spawns the copy as a detached task.
 */
#include "shell/history_link.hpp"

#include <exception>
#include <system_error>

#include <asio/error.hpp>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "core/logging.hpp"
#include "core/spawn.hpp"
#include "gateway/live_hosts.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"
#include "history/command_table.hpp"
#include "history/sync.hpp"

namespace palv::shell {

void link_history(StartupLinks& links) {
  links.commands.push_back(history::history_commands());
  links.start_history_task = [](const fw::AppHandle& app) { start_history_sync(app, real_clock()); };
}

void start_history_sync(const fw::AppHandle& app, Clock& clock) {
  // The manager must already be registered and must outlive the task, since the closures below
  // keep this raw pointer after the function returns.
  gateway::GatewayManager* manager = &app.state<gateway::GatewayManager>();
  history::HistorySyncEnv env;
  // Parameters are taken by value so that they live in the coroutine's frame across suspension;
  // `manager` is read through the closure, which must outlast the call.
  env.request = [manager](std::string host_id, std::string method,
                          nlohmann::json params) -> asio::awaitable<gateway::ReplyValue> {
    co_return co_await gateway::gateway_request(*manager, std::move(host_id), std::move(method), std::move(params),
                                                std::nullopt);
  };
  env.hosts = [manager]() -> asio::awaitable<std::vector<gateway::LiveHost>> {
    co_return co_await gateway::compatible_live_hosts(*manager);
  };
  env.clock = &clock;
  // Never awaited: the copy runs for the life of the process.
  spawn_logged(asio::make_strand(app.executor()), history::history_sync_task(std::move(env)),
               {.target = "history", .message = "local history task failed", .level = LogLevel::error});
}

}  // namespace palv::shell
