#pragma once
// A stand-in daemon lives no longer than the test process that caused it: the tests' own
// processes name themselves in this variable, which every program they start inherits, and
// the daemon (detached from its parent, so no parent-death signal reaches it) watches that
// process and ends with it.
//
// The value is "<pid>:<start time>", the start time as /proc/<pid>/stat gives it (clock ticks
// since boot): a pid alone could by now name an unrelated process that reused it, when the
// variable is a leftover in the environment of a process started after the owner ended.

#include <optional>
#include <string>
#include <string_view>

namespace palv::testkit::gw {

inline constexpr const char* owner_pid_env = "GW_STANDIN_OWNER_PID";

// The start time of process `pid` (field 22 of /proc/<pid>/stat), or none when it is gone.
std::optional<unsigned long long> process_start_time(int pid);
// This process as the variable names it.
std::string this_process_as_owner();

// What the variable's value asks for.
struct OwnerCheck {
  enum class Verdict { watch, gone, malformed } verdict = Verdict::malformed;
  int pid = 0;
  std::string reason;  // for gone and malformed: why, for standard error
};
// Reads the value and checks that the process it names still runs (same pid, same start time).
OwnerCheck check_owner(std::string_view value);

// When the variable is set: ends this process at once (saying why on standard error) if the
// owner is gone, else as soon as it ends (a thread of its own waits for that). A malformed
// value is reported on standard error and not watched. Without the variable: nothing.
void end_with_owner();

}  // namespace palv::testkit::gw
