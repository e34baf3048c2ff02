#pragma once
// The process groups of the children this client started, ended when the client is ended by
// a signal. A normal teardown ends its children itself; a desktop logout (SIGTERM), Ctrl+C
// (SIGINT), a closed terminal (SIGHUP) or a crash would otherwise leave an install script or
// a `tar` running after the client is gone. (SIGKILL cannot be caught: there every child's
// parent-death signal ends it, see process.hpp.)

#include <sys/types.h>

namespace palv {

// Records a child's process group; false when the table is full (the child still dies with
// the client through its parent-death signal, only its group's other members may not).
// Async-signal-safe; any thread.
bool remember_child_group(pid_t group);
// Drops a group remembered before; a group not remembered is ignored. Any thread.
void forget_child_group(pid_t group);

// Installs the handlers of SIGTERM, SIGINT, SIGHUP and of the crash signals (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) that kill every remembered group and then let the signal
// take its previous course (the default end of the process, or a crash reporter installed
// after this). Called once, early in main, before any child and before the crash reporter.
void end_child_groups_on_fatal_signals();

}  // namespace palv
