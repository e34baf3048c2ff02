#pragma once
// Starting the gw daemon inside WSL (supervised service, a daemon that already answers, or a
// detached `serve`) and waiting for its socket. Both steps are one-line scripts run through
// run_wsl; the machine's label in their texts and log events is "WSL".

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "hosts/host_error.hpp"

namespace palv::hosts {

struct ServiceTimings {
  std::chrono::nanoseconds run_limit = std::chrono::seconds(20);  // each script
  Clock::duration socket_deadline = std::chrono::seconds(15);
  Clock::duration socket_pause = std::chrono::milliseconds(500);
  Clock* clock = &real_clock();  // the socket wait's deadline and pauses
};

Result<std::string, HostError> start_service_script(std::string_view gw_path,
                                                    std::string_view data_dir, bool restart);
// Prints "GW_SOCK:" and the socket's absolute path once data_dir/gw.sock is a socket on
// which the gw answers, else "no".
Result<std::string, HostError> socket_script(std::string_view gw_path, std::string_view data_dir);

// Runs the start script; logs "gateway daemon started" with how = the kind it printed.
// Errors: run_wsl's unchanged, describe_wsl_error of a non-zero exit.
asio::awaitable<Result<void, HostError>> start_gw_service_wsl(std::string gw_path,
                                                              std::string data_dir, bool restart,
                                                              ServiceTimings timings = {});

// Tests data_dir/gw.sock until the deadline (checked after each attempt, pause between): it
// must be a socket on which `gw_path` reaches a daemon. Returns the absolute path the shell
// printed. A runner error ends the wait at once.
asio::awaitable<Result<std::string, HostError>> wait_gw_socket_wsl(std::string gw_path,
                                                                   std::string data_dir,
                                                                   ServiceTimings timings = {});

}  // namespace palv::hosts
