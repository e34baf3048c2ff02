/*
 * Runs a command from a coroutine without holding up the thread while the command works.
 * run_process spawns it with both output streams on one pipe, reads until that pipe ends, and only
 * then polls for the exit status. The time limit and ProcessHandle::kill both work by signalling
 * the command's process group, which run_process sets up at the spawn.
 */
#include "gw/process.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gw/as_tuple.hpp"

extern char** environ;

namespace palv::testkit::gw {

namespace {

using namespace std::chrono_literals;
constexpr auto reap_poll = 10ms;

}  // namespace

// A negative number addresses a process group, and the command leads one whose number is its own
// pid. The guard matters: with pid at -1 the call would signal process 1, and with 0 the caller's
// own group.
void ProcessHandle::kill() {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

asio::awaitable<ProcessResult> run_process(asio::io_context& io, ProcessOptions options) {
  ProcessResult result;
  if (options.argv.empty()) {
    result.error = "no program";
    co_return result;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of other programs this process starts; a stray copy of the
  // write end would hold the pipe open after the command is done.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    co_return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // Only its own three streams: a copy of the gateway's protocol pipe or sockets kept open by
  // a command would make a gateway that died look alive until the command ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 below means a new group numbered like the child. Blocked and ignored signals survive
  // an exec, so the mask is emptied and SIGPIPE set back to its default.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  // The write end is closed here too, whether or not the spawn worked: while this process held it,
  // reading would not come to an end.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(fds[0]);
    result.error = "starting " + options.argv[0] + ": " + std::strerror(rc);
    co_return result;
  }
  if (options.handle) options.handle->pid = pid;

  asio::posix::stream_descriptor out(io, fds[0]);
  asio::steady_timer limit(io);
  limit.expires_after(options.limit);
  bool timed_out = false;
  limit.async_wait([pid, &timed_out](const asio::error_code& ec) {
    // A cancelled wait arrives with an error and must not kill: the process has been reaped by
    // then, and its number may be in use again.
    if (ec) return;
    timed_out = true;
    ::kill(-pid, SIGKILL);
  });
  char buffer[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), as_tuple);
    if (n > 0) {
      std::string_view piece(buffer, n);
      // With a cap of 100 and 90 bytes kept, a piece of 30 is cut to 10. Later pieces are cut to
      // nothing but still read, so the command does not block on a full pipe.
      std::size_t room = options.max_output - std::min(options.max_output, result.output.size());
      if (piece.size() > room) {
        result.truncated = true;
        piece = piece.substr(0, room);
      }
      result.output.append(piece);
      if (options.on_output && !piece.empty()) options.on_output(piece);
    }
    if (ec) break;
  }
  // The output has ended; the process may still run (it closed its output). Reap it
  // without blocking the thread every other connection shares.
  asio::steady_timer poll(io);
  int status = 0;
  // The limit still runs during this loop, so a command that closed its output and carries on is
  // killed in time as well.
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    poll.expires_after(reap_poll);
    co_await poll.async_wait(as_tuple);
  }
  limit.cancel();
  // Reset once the process is reaped, so a late kill() does nothing instead of hitting a reused
  // number.
  if (options.handle) options.handle->pid = -1;
  // An exit with 3 gives 3, and an end by SIGKILL (9) gives 137.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  if (timed_out) result.error = "stopped after " + std::to_string(options.limit.count()) + " ms";
  co_return result;
}

}  // namespace palv::testkit::gw
