#pragma once
// wsl.exe: the command every start of wsl.exe begins with, and the record of the gw that
// provisioning set up inside WSL.

#include <mutex>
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

// The one record of that gw for a client: empty until this machine's first successful
// connect, then replaced whole (never emptied). Its owner (the gateway registry) shares it
// with every dial; any thread, a short lock only while copying.
class WslGatewaySlot {
 public:
  explicit WslGatewaySlot(std::optional<WslGateway> initial = std::nullopt) : record_(std::move(initial)) {}
  std::optional<WslGateway> get() const;
  void set(WslGateway record);

 private:
  mutable std::mutex mutex_;
  std::optional<WslGateway> record_;
};

}  // namespace palv
