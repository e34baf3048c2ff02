/*
 * Starts the gw daemon through a generated shell script and polls with a second script until the
 * daemon answers on its socket. The script builders are pure text functions that refuse unsafe
 * values; the two coroutines run the text with run_wsl and read GW_SERVICE: or GW_SOCK: from its
 * output. A successful start does not prove that the socket is ready, which is what the wait
 * establishes. The coroutines take their strings by value, so these stay valid across suspensions.
 */
#include "hosts/service.hpp"

#include "core/logging.hpp"
#include "hosts/provision_log_target.hpp"
#include "hosts/scripts.hpp"
#include "hosts/wsl_runner.hpp"

namespace palv::hosts {
namespace {

constexpr std::string_view machine = "WSL";

}  // namespace

Result<std::string, HostError> start_service_script(std::string_view gw_path,
                                                    std::string_view data_dir, bool restart) {
  if (!is_safe_script_value(gw_path)) return Err{unsafe_script_value_error("the gw path", gw_path)};
  if (!is_safe_script_value(data_dir))
    return Err{unsafe_script_value_error("the gateway data directory", data_dir)};
  // Runs only when `service install` failed, because success exits earlier. The pause gives the
  // killed daemon time to go; otherwise the `pipe` test that follows could still reach it and
  // report "running".
  const std::string prefix =
      restart ? "pkill -u \"$(id -u)\" -f \"$GW serve\" 2>/dev/null; sleep 1; " : "";
  // GW_DATA_DIR is exported so that install, pipe and serve all use the same directory, and logs
  // is created first because the redirections write into it. "detached" is printed right after the
  // background launch, whether or not serve stays up.
  return "GW=\"" + std::string(gw_path) + "\"; export GW_DATA_DIR=\"" + std::string(data_dir) +
         "\"; mkdir -p \"$GW_DATA_DIR/logs\"; if \"$GW\" service install >/dev/null "
         "2>\"$GW_DATA_DIR/logs/service-install.err\"; then echo GW_SERVICE:supervised; exit 0; "
         "fi; " +
         prefix +
         "if \"$GW\" pipe </dev/null >/dev/null 2>&1; then echo GW_SERVICE:running; exit 0; fi; "
         "nohup \"$GW\" "
         "serve >>\"$GW_DATA_DIR/logs/serve.log\" 2>&1 </dev/null & echo GW_SERVICE:detached";
}

// A socket file alone proves nothing: one left by a crashed daemon, or kept over a restart
// of the distribution, is there while nobody listens. The gw's bare `pipe` with empty input
// succeeds only when a daemon answers on it.
Result<std::string, HostError> socket_script(std::string_view gw_path, std::string_view data_dir) {
  if (!is_safe_script_value(gw_path)) return Err{unsafe_script_value_error("the gw path", gw_path)};
  const std::string socket_path = std::string(data_dir) + "/gw.sock";
  if (!is_safe_script_value(data_dir) || !is_safe_script_value(socket_path))
    return Err{unsafe_script_value_error("the socket path", socket_path)};
  // If either test fails the shell falls through to `echo no`, so "not ready yet" also exits with
  // status 0.
  return "GW=\"" + std::string(gw_path) + "\"; GW_SOCK=\"" + socket_path +
         "\"; test -S \"$GW_SOCK\" && GW_DATA_DIR=\"" + std::string(data_dir) +
         "\" \"$GW\" pipe </dev/null >/dev/null 2>&1 && echo \"GW_SOCK:$GW_SOCK\" || echo no";
}

asio::awaitable<Result<void, HostError>> start_gw_service_wsl(std::string gw_path,
                                                              std::string data_dir, bool restart,
                                                              ServiceTimings timings) {
  auto script = start_service_script(gw_path, data_dir, restart);
  if (!script) co_return Err{std::move(script).error()};
  auto run = co_await run_wsl(std::move(script).value(), timings.run_limit);
  if (!run) co_return Err{std::move(run).error()};
  if (run->status != 0) co_return Err{describe_wsl_error(run->stderr)};
  // A missing marker just skips the log line; the zero exit status alone decides success.
  if (auto how = marker_value(output_lines(run->stdout), "GW_SERVICE:")) {
    PALV_INFO(provision_log_target, "gateway daemon started", {"machine", machine}, {"how", *how});
  }
  co_return Result<void, HostError>{};
}

asio::awaitable<Result<std::string, HostError>> wait_gw_socket_wsl(std::string gw_path,
                                                                   std::string data_dir,
                                                                   ServiceTimings timings) {
  // The clock is borrowed: it must be non-null and outlive this coroutine.
  Clock& clock = *timings.clock;
  const auto deadline = clock.steady_now() + timings.socket_deadline;
  const std::string socket_path = data_dir + "/gw.sock";
  auto script = socket_script(gw_path, data_dir);
  if (!script) co_return Err{std::move(script).error()};
  for (;;) {
    auto run = co_await run_wsl(script.value(), timings.run_limit);
    if (!run) co_return Err{std::move(run).error()};
    // A non-zero exit counts as not ready and is retried, unlike in start_gw_service_wsl.
    if (run->status == 0) {
      if (auto found = marker_value(output_lines(run->stdout), "GW_SOCK:");
          found && found->starts_with("/")) {
        co_return std::move(*found);
      }
    }
    // Checked after the attempt, so even a zero deadline gets one try, and an attempt begun just
    // before the deadline may run on for up to run_limit.
    if (clock.steady_now() >= deadline) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(timings.socket_deadline).count();
      co_return Err{host_error("gw service installed on " + std::string(machine) +
                               " but its socket (" + socket_path + ") never appeared within " +
                               std::to_string(seconds) +
                               "s \u2014 check `gw service status` there")};
    }
    co_await clock.sleep_for(timings.socket_pause);
  }
}

}  // namespace palv::hosts
