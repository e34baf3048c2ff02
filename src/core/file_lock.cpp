#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/data_dir.hpp"
#include "core/last_error.hpp"

namespace palv {
std::filesystem::path lock_file_path(const std::filesystem::path& guarded) {
  return guarded.parent_path() / (guarded.filename().string() + ".lock");
}

Result<CrossProcessLock, std::error_code> CrossProcessLock::acquire(
    const std::filesystem::path& guarded) {
  const auto path = lock_file_path(guarded);
  if (path.has_parent_path()) {
    if (auto made = create_private_folders(path.parent_path()); !made) return Err{made.error()};
  }
  // Non-blocking open: a FIFO put in the lock file's place must not hold the caller up.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Err{last_error()};
  CrossProcessLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err{last_error()};
  if (!S_ISREG(info.st_mode)) return Err{std::make_error_code(std::errc::invalid_argument)};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Err{last_error()};
  }
  return lock;
}

CrossProcessLock::CrossProcessLock(CrossProcessLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

CrossProcessLock& CrossProcessLock::operator=(CrossProcessLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock (it is the only one of its open file description:
// opened close-on-exec, never duplicated).
CrossProcessLock::~CrossProcessLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataFileLock, std::error_code> lock_data_file(std::mutex& local,
                                                     const std::filesystem::path& guarded) {
  std::unique_lock held(local);
  auto shared = CrossProcessLock::acquire(guarded);
  if (!shared) return Err{shared.error()};
  return DataFileLock{std::move(held), std::move(shared).value()};
}

}  // namespace palv
