#pragma once
// What every fork of a child program needs, for the client's children (process.hpp) and the
// tests' (testkit::ChildProcess): the file a program name stands for, and the one thread that
// forks them all.

#include <functional>
#include <optional>
#include <string>

namespace palv {

// The file a program name stands for: itself when it holds a "/", else the first executable
// regular file of that name on this process's PATH (a directory passes the access check too,
// and exec refuses it). None for an empty name or one not found.
std::optional<std::string> find_program(const std::string& name);

// Runs `job` (which forks) on the one thread that lives as long as the process, and returns
// once it has run. A parent-death signal fires when the *thread* that forked ends, not the
// process: a child forked by a short-lived thread would be killed as that thread returns.
// The thread runs with no signal blocked, so that its children start with none blocked.
void run_on_forking_thread(const std::function<void()>& job);

// The report of an exec over a close-on-exec pipe: in the forked child, a failed exec sends
// its errno and ends the child (async-signal-safe); in the parent, once the child's end is
// closed, the errno sent, or 0 when the exec succeeded (the pipe closed with nothing in it).
[[noreturn]] void report_exec_failure(int report_fd);
int read_exec_failure(int report_fd);

}  // namespace palv
