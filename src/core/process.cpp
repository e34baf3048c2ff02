#include "core/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "core/child_groups.hpp"
#include "core/fork.hpp"

extern char** environ;

namespace palv {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps a child in the background so that neither a zombie nor a blocked caller is left.
void reap_detached(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_child_group(pid);
  }).detach();
}


// What each of the child's descriptors 0, 1 and 2 becomes: a pipe end, /dev/null or the
// client's own.
struct StdioPlan {
  struct Stream {
    Stdio kind;
    int pipe_end;
    int null_flags;
  };
  std::array<Stream, 3> streams;
};

// In the forked child, only async-signal-safe calls until exec. It leads a group of its own
// (a deadline or a drop ends it with its children) and dies with the client however the
// client ends (SIGKILL too); a client already gone before the request took hold is caught by
// its pid.
[[noreturn]] void become_child(pid_t parent, const StdioPlan& plan, int report_fd, const char* program,
                               char* const argv[], char* const envp[]) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // Default dispositions and an empty mask, whatever this process has set (the runtime may
  // block signals in its threads; the client handles SIGTERM).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A pipe end is moved above 0-2 first: in a client whose standard descriptor was closed, a
  // pipe end can be that very number, and dup2 onto itself would keep its close-on-exec flag.
  int sources[3] = {-1, -1, -1};
  for (int target = 0; target < 3; ++target) {
    const auto& stream = plan.streams[static_cast<std::size_t>(target)];
    if (stream.kind == Stdio::pipe) {
      sources[target] = ::fcntl(stream.pipe_end, F_DUPFD_CLOEXEC, 3);
    } else if (stream.kind == Stdio::null) {
      const int fd = ::open("/dev/null", stream.null_flags | O_CLOEXEC);
      sources[target] = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    } else {
      continue;
    }
    if (sources[target] < 0) report_exec_failure(report_fd);
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) report_exec_failure(report_fd);
  }
  // Descriptors of the client opened without close-on-exec (by libraries, by asio) would
  // otherwise live on in the child and in whatever it starts, such as a gateway daemon.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  report_exec_failure(report_fd);
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      kill_on_drop_(o.kill_on_drop_),
      waited_(o.waited_),
      reap_lock_(std::exchange(o.reap_lock_, std::make_unique<std::mutex>())) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    kill_on_drop_ = o.kill_on_drop_;
    waited_ = o.waited_;
    std::swap(reap_lock_, o.reap_lock_);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !waited_) {
    if (kill_on_drop_) ::kill(-pid_, SIGKILL);
    reap_detached(pid_);
  } else if (pid_ > 0) {
    // Kept until now: what a waited-for child left running in its group is still ours.
    forget_child_group(pid_);
  }
  pid_ = -1;
}

// The child leads its group, so -pid names the group. Until the child is reaped its pid
// cannot be reused; after that a group id still in use is not handed out either.
void Child::kill() {
  if (pid_ <= 0) return;
  std::lock_guard lock(*reap_lock_);
  if (!waited_) ::kill(-pid_, SIGKILL);
}

void Child::kill_group() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

Result<int> Child::wait() {
  if (pid_ <= 0) return err("no child to wait for");
  // Waits for the exit without reaping, then reaps under the lock kill() takes: until then the
  // pid stays this child's.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return err(std::strerror(errno));
  }
  std::lock_guard lock(*reap_lock_);
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno != EINTR) return err(std::strerror(errno));
  }
  waited_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<Child, SpawnError> spawn_child(const Command& command, const SpawnOptions& options) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int exec_pipe[2] = {-1, -1};  // carries errno from a child whose exec failed; a good exec closes it
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, exec_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  auto fail = [&](int e) {
    cleanup();
    return Err<SpawnError>{SpawnError{std::strerror(e), e == ENOENT}};
  };
  const std::optional<std::string> program = find_program(command.program);
  if (!program) return fail(ENOENT);
  if (options.in == Stdio::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (options.out == Stdio::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (options.err == Stdio::pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return fail(errno);

  // Environment: inherited, with the command's variables replacing any of the same name.
  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : command.env) {
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [k, v] : command.env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(command.program);
  for (const auto& a : command.args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  const StdioPlan plan{{{{options.in, in_pipe[0], O_RDONLY},
                        {options.out, out_pipe[1], O_WRONLY},
                        {options.err, err_pipe[1], O_WRONLY}}}};
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_errno = 0;
  run_on_forking_thread([&] {
    pid = ::fork();
    if (pid == 0) become_child(parent, plan, exec_pipe[1], program->c_str(), argv.data(), envp.data());
    fork_errno = errno;
    // Remembered before anything else can run: a signal that ends the client from here on
    // ends this child's group too.
    if (pid > 0) remember_child_group(pid);
  });
  if (pid < 0) return fail(fork_errno);
  close_fd(exec_pipe[1]);
  if (const int child_errno = read_exec_failure(exec_pipe[0]); child_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_child_group(pid);
    return fail(child_errno);
  }

  Child child;
  child.pid_ = pid;
  child.kill_on_drop_ = options.kill_on_drop;
  child.in_ = std::exchange(in_pipe[1], -1);
  child.out_ = std::exchange(out_pipe[0], -1);
  child.err_ = std::exchange(err_pipe[0], -1);
  cleanup();
  return child;
}

Result<Child> spawn(const Command& command, const SpawnOptions& options) {
  auto r = spawn_child(command, options);
  if (!r) return err(std::move(r).error().message);
  return std::move(r).value();
}

}  // namespace palv
