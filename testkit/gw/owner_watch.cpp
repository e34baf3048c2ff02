#include "gw/owner_watch.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace palv::testkit::gw {

void end_with_owner() {
  const char* text = std::getenv(owner_pid_env);
  if (text == nullptr) return;
  int pid = 0;
  const char* end = text + std::strlen(text);
  if (auto [ptr, ec] = std::from_chars(text, end, pid); ec != std::errc() || ptr != end || pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) std::_Exit(0);  // the owner ended before this started
    return;
  }
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace palv::testkit::gw
