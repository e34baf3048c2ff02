/*
 * Takes an exclusive flock on gw.lock in the data directory and writes its own pid there, so that
 * a second gateway can name the holder. The lock goes with the open descriptor, which the
 * destructor closes; the file itself stays.
 */
#include "gw/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace palv::testkit::gw {

namespace {

constexpr std::size_t max_pid_bytes = 32;

std::string holder_pid(int fd) {
  char buffer[max_pid_bytes] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool FolderLock::take(const std::string& data_dir, std::string& error) {
  const std::string path = data_dir + "/gw.lock";
  // Opened without truncating, because a process that fails to get the lock must not wipe the
  // holder's pid.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "opening " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved now, since reading the pid and closing the file can overwrite errno.
    const int cause = errno;
    const std::string pid = holder_pid(fd);
    ::close(fd);
    error = cause == EWOULDBLOCK
                ? "another gateway" + (pid.empty() ? std::string() : " (pid " + pid + ")") + " already serves " + data_dir
                : "locking " + path + ": " + std::strerror(cause);
    return false;
  }
  // The holder's pid, for the error a second gateway gives.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, so that a shorter pid leaves no digits of a longer one behind.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  fd_ = fd;
  return true;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace palv::testkit::gw
