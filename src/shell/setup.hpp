#pragma once
// The application's setup hook, the shared state objects that commands receive by type, and
// the links through which other subsystems join the start-up.

#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <vector>

#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "framework/app_handle.hpp"
#include "gateway/transport.hpp"

namespace palv::shell {

// What the account subsystem gives the start-up. Every member may be empty while that
// subsystem is not in the build; the shell then skips its part.
struct AccountLink {
  // Builds the AccountManager (the backend configuration is first read inside it) and returns
  // the function that registers it with the application as the first state object. A throw
  // ends start-up.
  std::function<std::function<void(const fw::AppHandle&)>()> build;
  // Starts the account's start-up task; called by the setup hook. Must not wait for it.
  std::function<void(const fw::AppHandle&)> start_task;
  // The account's part of a change of the site origin (awaited by backend_config_set).
  std::function<asio::awaitable<void>(fw::AppHandle app, std::string reason)> leave_site;
};

struct StartupLinks {
  AccountLink account;
  // Starts the session history's background copy; called by the setup hook.
  std::function<void(const fw::AppHandle&)> start_history_task;
  // Dials peers over the relay for the GatewayManager; empty: peer targets fail to dial.
  gateway::P2pDialer p2p_dialer;
  // The subsystems' command tables, which the dispatcher joins with the shell's own.
  std::vector<commands::CommandTable> commands;
};

// Fixes the links for the process; call once, before the application is built.
void set_startup_links(StartupLinks links);
const StartupLinks& startup_links();

// Run once on the main thread when the application starts: warms the shipped gw's version
// cache on the blocking pool, registers UpdateFailureSlot and starts the start-up tasks.
// Never fails.
Status app_setup(const fw::AppHandle& app);

// Runs `work` on `pool` for its effect alone, without waiting: every failure of it, a throw
// too, is discarded (a throw out of a pool's job would end the process).
void post_discarding_failures(asio::thread_pool::executor_type pool, std::function<void()> work);

// Registers, in this order: AccountManager (through `register_account`, when given),
// GwEvents, GatewayManager, TerminalManager, EditorState, PortForwards, PreviewState. A type
// registered twice throws std::logic_error naming it. The runtime must exist.
void register_state_objects(const fw::AppHandle& app,
                            const std::function<void(const fw::AppHandle&)>& register_account);

// The real effects of a backend change: the account leaves the old site (through the
// account link), and the relay gateways dial again in a task of their own.
void install_backend_effects();

}  // namespace palv::shell
