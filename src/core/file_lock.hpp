#pragma once
// The lock of one file of the data directory across processes: flock on "<file>.lock" beside
// it. Nothing stops a second client on the same data directory, so every read-modify-write of
// a data file holds this lock from the read to the write, after the file's own lock in this
// process. The lock file is never removed: a second client would then lock a new file while the
// first still held the old one.

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/result.hpp"

namespace palv {

class CrossProcessLock {
 public:
  // Blocks until `guarded`'s lock is held. Creates the missing folders (0700) and the lock file
  // (0600, never through a link); a lock file that is not a regular file is refused. Error: the
  // system's.
  static Result<CrossProcessLock, std::error_code> acquire(const std::filesystem::path& guarded);

  CrossProcessLock(CrossProcessLock&& other) noexcept;
  CrossProcessLock& operator=(CrossProcessLock&& other) noexcept;
  ~CrossProcessLock();

 private:
  explicit CrossProcessLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// The path of `guarded`'s lock file: its name followed by ".lock".
std::filesystem::path lock_file_path(const std::filesystem::path& guarded);

// This process's lock of a data file, then the file's lock across processes; released in the
// reverse order.
struct DataFileLock {
  std::unique_lock<std::mutex> local;
  CrossProcessLock shared;
};
// Takes `local`, then `guarded`'s lock across processes; on failure neither is held.
Result<DataFileLock, std::error_code> lock_data_file(std::mutex& local,
                                                     const std::filesystem::path& guarded);

}  // namespace palv
