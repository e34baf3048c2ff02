#pragma once
// Carries standard input and output to a running daemon's socket.

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace palv::testkit::gw {

// A unix socket address for `path`. A path longer than sockaddr_un holds is reached through
// its folder's descriptor under /proc/self/fd, kept open for as long as the address lives.
class UnixAddress {
 public:
  explicit UnixAddress(const std::string& path);
  ~UnixAddress();
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;
  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  int dir_fd_ = -1;
  bool ok_ = false;
};

// Connects to the unix socket at `path`; -1 when nothing answers there.
int connect_socket(const std::string& path);

// Copies standard input to `socket_fd` and `socket_fd` to standard output until the daemon
// closes its side. Returns the exit code: 0 when the daemon ended the stream.
int relay_stdio(int socket_fd);

}  // namespace palv::testkit::gw
