#pragma once
// A child process with its standard input and output on pipes, for tests that drive the
// stand-in programs over real pipes. Every wait is bounded by the caller's timeout. The child is
// killed when this process ends (a crash or a sanitizer ending the test ends its children too),
// whichever thread started it.

#include "core/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palv::testkit {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
  // Changes on top of this process's environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string stderr_path;  // appended to; empty sends standard error to /dev/null
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> start(const ChildOptions& options);
  ~ChildProcess();  // kills the child if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` (blocking); false once the child's input is gone.
  bool write(std::string_view bytes);
  void close_stdin();

  // The next line of standard output without its "\n"; none on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything up to the end of standard output; none when the end does not come in time.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout);
  // Bytes that arrived without a line end yet.
  const std::string& unread() const { return buffer_; }
  bool output_ended() const { return eof_; }

  // The exit code (128 + signal number for a signal); none when it did not exit in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill();

 private:
  ChildProcess() = default;
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> exit_code_;
};

}  // namespace palv::testkit
