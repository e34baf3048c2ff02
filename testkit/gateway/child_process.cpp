#include "gateway/child_process.hpp"

#include "core/fork.hpp"
#include "gw/owner_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace palv::testkit {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto exit_poll_period = std::chrono::milliseconds(5);

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// In the child: puts `fd` on the standard descriptor `target` without close-on-exec. Every fd
// is first moved above the standard ones: in a parent whose standard fd was closed, a pipe end
// can be that very number, and dup2 onto itself would keep its close-on-exec flag (the program
// would start with that standard fd closed).
bool move_above_standard_fds(int& fd) {
  if (fd > STDERR_FILENO) return true;
  fd = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  return fd >= 0;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty()) return err("starting a child: no program given");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The stand-in daemons a child starts end with this process (see owner_watch.hpp).
  env[gw::owner_pid_env] = gw::this_process_as_owner();
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = options.argv;
  std::vector<char*> argv;
  for (auto& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return err(std::string("pipe: ") + std::strerror(errno));
  }
  std::optional<std::string> program = find_program(options.argv[0]);
  if (!program) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return err("starting " + options.argv[0] + ": " + std::strerror(ENOENT));
  }
  int exec_pipe[2];  // carries errno from a child whose exec failed; closed by a good exec
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return err(std::string("pipe: ") + std::strerror(errno));
  }
  const std::string stderr_target = options.stderr_path.empty() ? "/dev/null" : options.stderr_path;
  const int stderr_flags = options.stderr_path.empty() ? O_WRONLY : O_WRONLY | O_APPEND | O_CREAT;
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_errno = 0;
  const std::function<void()> fork_child = [&] {
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec. The child dies with the forking thread, that
      // is with this process, so that a test ended by a crash or a sanitizer leaves no
      // stand-in behind; a parent that was already gone before the request took hold is
      // caught by its pid.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int in_fd = in_pipe[0];
      int out_fd = out_pipe[1];
      int err_fd = ::open(stderr_target.c_str(), stderr_flags | O_CLOEXEC, 0644);
      if (err_fd < 0 || !move_above_standard_fds(in_fd) || !move_above_standard_fds(out_fd) ||
          !move_above_standard_fds(err_fd) || ::dup2(in_fd, STDIN_FILENO) < 0 ||
          ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
        report_exec_failure(exec_pipe[1]);
      }
      ::execve(program->c_str(), argv.data(), envp.data());
      report_exec_failure(exec_pipe[1]);
    }
    fork_errno = errno;
  };
  run_on_forking_thread(fork_child);
  ::close(exec_pipe[1]);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  int rc = pid < 0 ? fork_errno : 0;
  if (pid > 0) {
    if (const int child_errno = read_exec_failure(exec_pipe[0]); child_errno != 0) {
      rc = child_errno;
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  ::close(exec_pipe[0]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return err("starting " + options.argv[0] + ": " + std::strerror(rc));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = in_pipe[1];
  child->stdout_fd_ = out_pipe[0];
  return child;
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  kill();
}

bool ChildProcess::write(std::string_view bytes) {
  if (stdin_fd_ < 0) return false;
  // A child that went away must not take the test down with SIGPIPE.
  static const bool ignore_sigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignore_sigpipe;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool ChildProcess::fill(Clock::time_point deadline) {
  if (eof_ || stdout_fd_ < 0) return false;
  pollfd p{stdout_fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, remaining_ms(deadline));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::read_to_end(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    if (!fill(deadline) && !eof_) return std::nullopt;
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = decode_status(status);
      return exit_code_;
    }
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(exit_poll_period);
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || exit_code_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) exit_code_ = decode_status(status);
}

}  // namespace palv::testkit
