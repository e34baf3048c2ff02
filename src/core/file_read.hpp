#pragma once
// Reading files of the data directory without ever blocking: a FIFO, a device or a folder where a
// file should be is refused at once instead of stalling its reader, and a size cap keeps a huge or
// endless file (/dev/zero behind a link) from exhausting memory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace palv {

enum class FileReadFault {
  missing,      // no such file, or a folder on its way is a file
  unreadable,   // no access, a read error
  not_a_file,   // a folder, a FIFO, a device, a socket
  too_large,    // more than the cap
};

struct FileReadError {
  FileReadFault fault = FileReadFault::unreadable;
  std::error_code cause;  // the system's error where there was one
};

// For messages: "no such file", "permission denied", "not a regular file", "larger than 4 MiB".
std::string file_read_error_text(const FileReadError& error, std::size_t max_bytes);

// An open descriptor of a regular file, closed with its owner.
class ReadableFile {
 public:
  explicit ReadableFile(int fd) noexcept : fd_(fd) {}
  ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Opens `path` for reading without blocking (links are followed) and refuses what is not a
// regular file. Any thread.
Result<ReadableFile, FileReadError> open_regular_file(const std::filesystem::path& path);

// The bytes of `path` when it is a readable regular file of at most `max_bytes` bytes. Any thread.
Result<std::string, FileReadError> read_file_capped(const std::filesystem::path& path,
                                                    std::size_t max_bytes);

}  // namespace palv
