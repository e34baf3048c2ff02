#pragma once
// A child process started from a Command with chosen standard streams. The launcher for every
// child the client starts (wsl.exe, the shipped gw's version probe). Every child leads a
// process group of its own and inherits no descriptor but 0, 1 and 2, so that killing it
// also ends what it started and nothing of the client lives on in it. No child outlives the
// client: each gets SIGKILL as its parent-death signal (all children are forked by one thread
// that lives as long as the process, since that signal follows the forking thread), and its
// group is remembered for the signal handlers of child_groups.hpp.

#include <sys/types.h>

#include <string>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace palv {

// A program to start: looked up on PATH when it has no "/", with `env` set on top of the
// inherited environment. Not started until spawn().
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

enum class Stdio { inherit, null, pipe };
struct SpawnOptions {
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // Kill (SIGKILL) the child's process group when the Child object is destroyed before the
  // child was waited for.
  bool kill_on_drop = false;
};

// A failed start: the error is the operating system's reason (e.g. "No such file or
// directory"); `not_found` tells a missing program apart from other failures.
struct SpawnError {
  std::string message;
  bool not_found = false;
};

// Owns a started child and the parent's ends of its pipes (-1 when not a pipe). Moving
// transfers ownership; destruction closes the pipe ends, kills the child when kill_on_drop is
// set and it has not been waited for, and reaps it without blocking the caller.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Parent ends; release_*() hands the descriptor over (the Child no longer closes it).
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  int release_stdin() { return std::exchange(in_, -1); }
  int release_stdout() { return std::exchange(out_, -1); }
  int release_stderr() { return std::exchange(err_, -1); }

  // Blocks until the child exits; returns its exit code (128 + signal when killed).
  Result<int> wait();
  // Sends SIGKILL to the child's process group (the child and whatever it started that
  // stayed in the group) when the child has not been waited for. Safe while another thread
  // waits: a kill never reaches the pid once that wait has reaped it.
  void kill();
  // Sends SIGKILL to the process group even after the child was waited for: what it left
  // running in the background still belongs to the group. No effect once the group is empty.
  void kill_group();

 private:
  friend Result<Child, SpawnError> spawn_child(const Command&, const SpawnOptions&);
  void reset();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool kill_on_drop_ = false;
  bool waited_ = false;
  // Taken by the reap in wait() and by kill(): they may run on two threads.
  std::unique_ptr<std::mutex> reap_lock_ = std::make_unique<std::mutex>();
};

// Starts the command.
Result<Child, SpawnError> spawn_child(const Command& command, const SpawnOptions& options);
// spawn_child with the error as text.
Result<Child> spawn(const Command& command, const SpawnOptions& options);

}  // namespace palv
