/*
 * Opens a path, confirms through the open descriptor that it is a regular file, and reads it whole
 * under a byte cap. read_file_capped builds on open_regular_file, whose ReadableFile owns the
 * descriptor, so an early return closes it too. Failures travel as a FileReadError, which does not
 * carry the cap: file_read_error_text must be given the same max_bytes as the read.
 */
#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace palv {
namespace {

FileReadError system_error(int code) {
  // A folder on the way that is a file means there is no such file either.
  const bool missing = code == ENOENT || code == ENOTDIR;
  return {missing ? FileReadFault::missing : FileReadFault::unreadable,
          std::error_code(code, std::generic_category())};
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kib = 1024;
  constexpr std::size_t mib = kib * 1024;
  // Only exact multiples move to a larger unit, so nothing is rounded: 4194304 gives "4 MiB", 1536
  // gives "1536 bytes".
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string file_read_error_text(const FileReadError& error, std::size_t max_bytes) {
  switch (error.fault) {
    case FileReadFault::missing: return "no such file";
    case FileReadFault::unreadable: return error.cause ? error.cause.message() : "cannot be read";
    case FileReadFault::not_a_file: return "not a regular file";
    case FileReadFault::too_large: return "larger than " + size_text(max_bytes);
  }
  return "cannot be read";
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ReadableFile, FileReadError> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one. On a regular file
  // the flag changes nothing.
  ReadableFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd() < 0) return Err{system_error(errno)};
  struct stat info {};
  // Asked of the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(file.fd(), &info) != 0) return Err{system_error(errno)};
  if (!S_ISREG(info.st_mode)) return Err{FileReadError{FileReadFault::not_a_file, {}}};
  return file;
}

Result<std::string, FileReadError> read_file_capped(const std::filesystem::path& path,
                                                    std::size_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return Err{file.error()};
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{system_error(errno)};
    }
    // Checked before appending and counted from the bytes read, so a file that grows during the
    // read is caught too. A file of exactly max_bytes passes.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Err{FileReadError{FileReadFault::too_large, {}}};
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace palv
