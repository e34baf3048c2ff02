/*
 * Reads a regular file whole through one descriptor, closing it on each way out.
 */
#include "machines/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace palv::machines {

Result<std::string, FileReadError> read_file_capped(const std::filesystem::path& path,
                                                    std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; fstat then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(FileReadError::unreadable);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Err(FileReadError::unreadable);
  }
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Err(FileReadError::unreadable);
    }
    // Checked before appending, so the string never outgrows the cap; a file of exactly
    // `max_bytes` passes.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return Err(FileReadError::too_large);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace palv::machines
