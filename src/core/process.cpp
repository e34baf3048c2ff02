#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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
  }).detach();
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
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  auto fail = [&](int e) {
    cleanup();
    return Err<SpawnError>{SpawnError{std::strerror(e), e == ENOENT}};
  };
  if (options.in == Stdio::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (options.out == Stdio::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (options.err == Stdio::pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio s, int target, int child_end, int flags) {
    if (s == Stdio::pipe) {
      posix_spawn_file_actions_adddup2(&actions, child_end, target);
    } else if (s == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  wire(options.in, 0, in_pipe[0], O_RDONLY);
  wire(options.out, 1, out_pipe[1], O_WRONLY);
  wire(options.err, 2, err_pipe[1], O_WRONLY);
  // Descriptors of the client opened without close-on-exec (by libraries, by asio) would
  // otherwise live on in the child and in whatever it starts, such as a gateway daemon.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, whatever this
  // process has set (the runtime may block signals in its threads).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own: a deadline or a drop can end the child together with its children.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);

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
