#pragma once
// wsl.exe: the command every start of wsl.exe begins with, and the process-wide record of the
// gw that provisioning set up inside WSL.

#include <optional>
#include <string>

#include "core/process.hpp"

namespace palv {

// A new, not started command for "wsl.exe": WSL_UTF8=1 on top of the inherited environment,
// and "-d" $PALVENOR_WSL_DISTRO first when that variable is set and not empty (read at every
// call, passed untrimmed). No streams are chosen; callers append their own arguments. (The
// no-console-window creation flag of the Windows build has no counterpart here.)
Command wsl_command();

// The gw provisioned inside WSL: its binary (data_dir + "/bin/gw") and its data directory.
struct WslGateway {
  std::string gw_path;
  std::string data_dir;
  friend bool operator==(const WslGateway&, const WslGateway&) = default;
};

// The process-wide record: empty until the first successful connect of this machine, then
// replaced whole. Both calls hold a short lock only while copying; any thread.
std::optional<WslGateway> wsl_gateway();
void set_wsl_gateway(WslGateway record);

namespace detail {
// Tests only: forgets the record, as at start-up.
void reset_wsl_gateway_for_tests();
}  // namespace detail

}  // namespace palv
