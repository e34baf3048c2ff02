#pragma once
// Runs a program with an argument vector (never through a shell with interpolated input)
// in its own process group, streaming its merged stdout and stderr.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palv::testkit::gw {

struct ProcessResult {
  int exit_code = -1;         // 128 + signal when a signal ended it; -1: it did not start
  std::string output;         // merged stdout and stderr, up to the cap
  bool truncated = false;
  std::string error;          // why it did not start or was stopped
};

// Ends a running process's whole group (its children included).
class ProcessHandle {
 public:
  void kill();
  pid_t pid = -1;
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::string cwd;
  std::function<void(std::string_view)> on_output;  // each piece as it arrives
  std::shared_ptr<ProcessHandle> handle;            // filled once started
  std::size_t max_output = 8u << 20;
  std::chrono::milliseconds limit = std::chrono::minutes(10);  // then the group is killed
};

asio::awaitable<ProcessResult> run_process(asio::io_context& io, ProcessOptions options);

}  // namespace palv::testkit::gw
