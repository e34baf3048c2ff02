#include "core/wsl.hpp"

#include <cstdlib>
#include <mutex>

namespace palv {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<WslGateway> record;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

Command wsl_command() {
  Command c;
  c.program = "wsl.exe";
  if (const char* distro = std::getenv("PALVENOR_WSL_DISTRO"); distro && *distro) {
    c.args = {"-d", distro};
  }
  c.env = {{"WSL_UTF8", "1"}};
  return c;
}

std::optional<WslGateway> wsl_gateway() {
  std::lock_guard lock(slot().mutex);
  return slot().record;
}

void set_wsl_gateway(WslGateway record) {
  std::lock_guard lock(slot().mutex);
  slot().record = std::move(record);
}

namespace detail {
void reset_wsl_gateway_for_tests() {
  std::lock_guard lock(slot().mutex);
  slot().record.reset();
}
}  // namespace detail

}  // namespace palv
