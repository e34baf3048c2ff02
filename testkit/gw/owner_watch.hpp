#pragma once
// A stand-in daemon lives no longer than the test process that caused it: the tests' own
// processes name themselves in this variable, which every program they start inherits, and
// the daemon (detached from its parent, so no parent-death signal reaches it) watches that
// process and ends with it.

namespace palv::testkit::gw {

inline constexpr const char* owner_pid_env = "GW_STANDIN_OWNER_PID";

// When the variable names a process: ends this one at once if it is gone, else as soon as it
// ends (a thread of its own waits for that). Without the variable: nothing.
void end_with_owner();

}  // namespace palv::testkit::gw
