#pragma once
// One gateway per data directory: every process that serves the directory's state (a daemon,
// a pipe serving in-process, a peer server) holds an exclusive lock on D/gw.lock for its life.
// Two of them would each keep their own copy of the sessions, and the last to save would win.

#include <string>

namespace palv::testkit::gw {

class FolderLock {
 public:
  // Takes the lock without waiting; false with `error` naming the directory and the process
  // that holds it.
  bool take(const std::string& data_dir, std::string& error);
  ~FolderLock();

 private:
  int fd_ = -1;
};

}  // namespace palv::testkit::gw
