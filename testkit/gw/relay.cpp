/*
 * Dials a unix socket and copies bytes both ways until the socket side ends. connect_socket takes
 * its address from UnixAddress, which has to stay alive through the connect call because a long
 * path leads through the folder descriptor it holds. relay_stdio then runs one copying loop per
 * direction, and both write through write_all.
 */
#include "gw/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace palv::testkit::gw {

namespace {

constexpr std::size_t relay_chunk_bytes = 64u << 10;

// A write may take only part of the data: of 100 bytes with 60 taken, the loop goes round again
// with 40 left. False means the other end is gone.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UnixAddress::UnixAddress(const std::string& path) {
  addr_.sun_family = AF_UNIX;
  std::string target = path;
  // The comparison keeps one byte for the closing zero: on Linux sun_path has 108 bytes, so 107
  // characters fit and 108 go through the folder.
  if (target.size() >= sizeof addr_.sun_path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return;
    target = "/proc/self/fd/" + std::to_string(dir_fd_) + path.substr(slash);
    if (target.size() >= sizeof addr_.sun_path) return;
  }
  std::memcpy(addr_.sun_path, target.c_str(), target.size() + 1);
  ok_ = true;
}

UnixAddress::~UnixAddress() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

int connect_socket(const std::string& path) {
  UnixAddress addr(path);
  if (!addr.ok()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr.get(), addr.size()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int relay_stdio(int socket_fd) {
  std::signal(SIGPIPE, SIG_IGN);
  // Input side on its own thread: its end only half-closes the socket, so replies to what
  // was sent still come back.
  std::thread upstream([socket_fd] {
    char buffer[relay_chunk_bytes];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(socket_fd, buffer, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(socket_fd, SHUT_WR);
  });
  // Detached rather than joined, since the thread may sit in a read of standard input that does
  // not end, and the returns below must not wait for it.
  upstream.detach();
  char buffer[relay_chunk_bytes];
  for (;;) {
    ssize_t n = ::read(socket_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) return 0;
    if (!write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(n))) return 0;
  }
}

}  // namespace palv::testkit::gw
