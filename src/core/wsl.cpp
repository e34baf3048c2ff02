/*
 * Builds the base wsl.exe command afresh from the environment, and guards the gateway record with
 * a mutex so that readers get a whole copy.
 */
#include "core/wsl.hpp"

#include <cstdlib>
#include <mutex>

namespace palv {

Command wsl_command() {
  Command c;
  c.program = "wsl.exe";
  if (const char* distro = std::getenv("PALVENOR_WSL_DISTRO"); distro && *distro) {
    c.args = {"-d", distro};
  }
  c.env = {{"WSL_UTF8", "1"}};
  return c;
}

std::optional<WslGateway> WslGatewaySlot::get() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void WslGatewaySlot::set(WslGateway record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

}  // namespace palv
