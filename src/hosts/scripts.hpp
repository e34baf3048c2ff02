#pragma once
// The shell scripts that provisioning runs inside WSL (probe, install, rollback), how their
// marker lines are read, the user text of every install failure, and the version normaliser.
// Every script is one line: its items joined by "; ", values placed verbatim between double
// quotes so that the distribution's shell expands a leading $HOME. A value outside the safe
// set (below) is refused instead of being pasted into a script.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "hosts/host_error.hpp"

namespace palv::hosts {

// The gateway data directory inside WSL, expanded by the distribution's shell.
inline constexpr std::string_view default_gw_data_dir = "$HOME/.local/share/vantrel-gateway";

struct HostProbe {
  bool reachable = true;
  std::optional<std::string> uname_sm;    // trimmed `uname -sm`; none when empty
  std::optional<std::string> gw_version;  // leading "gw " removed; none for "none" or empty
  bool gw_live = false;                   // the data directory's gw answered `pipe`
  friend bool operator==(const HostProbe&, const HostProbe&) = default;
};

// Whether `value` may stand between double quotes in a script: ASCII letters, digits and
// / . _ - + : @ % ~ = , only, with "$HOME" allowed once at the very start (followed by "/" or
// nothing). Quotes, backslashes, backquotes, other "$", blanks and control characters are not.
bool is_safe_script_value(std::string_view value);
// The refusal for a value that is not safe; `what` names it ("the release URL").
HostError unsafe_script_value_error(std::string_view what, std::string_view value);

Result<std::string, HostError> probe_script(std::string_view data_dir);
HostProbe parse_probe_output(std::string_view stdout_bytes);

// `digest` must be 64 lowercase hex digits (it is compared as text with sha256sum's output).
Result<std::string, HostError> install_script(std::string_view bin_dir, std::string_view url,
                                              std::string_view digest,
                                              std::string_view archive_name);

// The values the install failure texts name.
struct InstallMessageValues {
  std::string host;     // "WSL"
  std::string url;      // the release URL
  std::string version;  // the normalised wanted version
  std::string target;   // the release target
  std::string uname;    // the probe's trimmed uname_sm
  std::string bin_dir;
};
// The user text for a failed install, from its first "GW_ERR:" line with the last non-empty
// standard error line appended; none when standard output holds no "GW_ERR:" line.
std::optional<std::string> install_error_message(std::string_view stdout_bytes,
                                                 std::string_view stderr_bytes,
                                                 const InstallMessageValues& values);

Result<std::string, HostError> rollback_script(std::string_view gw_path);
// Whether some trimmed line of the rollback's standard output is "GW_ROLLBACK:restored".
bool rollback_restored(std::string_view stdout_bytes);

// Trimmed, one leading "gw " dropped (and trimmed again), cut at the first "+".
std::string normalize_gw_version(std::string_view version);

// Output reading shared with the service scripts: UTF-8 (lossy), split at "\n" with a "\r"
// before it dropped; an empty piece after the last "\n" is no line.
std::vector<std::string> output_lines(std::string_view bytes);
// The trimmed rest of the first line that begins with `marker`, or none without such a line.
std::optional<std::string> marker_value(const std::vector<std::string>& lines,
                                        std::string_view marker);
// Whether some line, trimmed, equals `marker`.
bool has_bare_marker(const std::vector<std::string>& lines, std::string_view marker);

}  // namespace palv::hosts
