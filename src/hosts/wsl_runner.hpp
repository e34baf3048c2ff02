#pragma once
// Shell scripts run inside WSL: `wsl.exe [-d DISTRO] -e sh -s` with the script on standard
// input, a time limit after which the child is killed, and the output decoded and explained.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/wsl.hpp"
#include "hosts/host_error.hpp"

namespace palv::hosts {

// A finished run. When the exit code is not 0 and nothing came on standard error, `stderr`
// holds a copy of `stdout`.
struct WslOutput {
  std::uint32_t status = 0;
  std::string stdout;
  std::string stderr;
};

// Output beyond this, on either stream, ends the run as a failure instead of growing memory.
inline constexpr std::size_t max_wsl_output_bytes = 16u << 20;

// "WSL is not installed. ..." (no full stop at the end).
extern const std::string_view wsl_not_installed_text;

// Runs `script` exactly as given (nothing appended) through `sh -s` inside the distribution.
// The limit counts from just after the start: writing the script, the run and reading both
// outputs to their ends. Errors: the WSL-not-installed text when wsl.exe is missing, "could
// not start wsl.exe: ...", the time-out text, "wsl.exe failed: ...". The exit status is not
// judged. The child is killed when the limit passes or the awaiting coroutine is abandoned.
// Runs on the awaiting coroutine's executor; no lock, any number at once.
asio::awaitable<Result<WslOutput, HostError>> run_wsl(std::string script,
                                                      std::chrono::nanoseconds limit);

// UTF-16LE when at least a quarter of the bytes are 0 (and there are at least two), else
// UTF-8; invalid sequences become U+FFFD. Pure.
std::string decode_wsl_output(std::string_view bytes);

// The error shown for a failed run: the WSL-not-installed text when the output mentions no
// installed distributions or `wsl --install`, else "wsl.exe failed: " + the trimmed text.
HostError describe_wsl_error(std::string_view error_output);

// "wsl:" + the recorded data directory + "/gw.sock"; empty when nothing is recorded yet.
std::string wsl_target_label(const std::optional<WslGateway>& record);

// `wsl.exe [-d DISTRO] -e <recorded gw> self-update` (`record`: the manager's), standard
// input from /dev/null, no time limit; the child is left to finish when the caller stops waiting. The reply is the trimmed
// standard output; a failure is a plain sentence: "the gateway inside WSL is not set up yet",
// "could not start wsl.exe: ...", the trimmed outputs joined by a line feed, or
// "gw self-update failed (exit code: N)".
asio::awaitable<Result<std::string, std::string>> self_update_wsl_gateway(std::optional<WslGateway> record);

// "exit code: 3"; codes with bit 31 set in hexadecimal ("exit code: 0xc0000005").
std::string exit_status_text(std::uint32_t status);

// "WSL did not answer within {seconds}s — ..." for a limit (whole seconds, rounded down).
std::string wsl_timeout_text(std::chrono::nanoseconds limit);

}  // namespace palv::hosts
