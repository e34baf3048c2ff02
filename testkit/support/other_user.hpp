#pragma once
// Running part of a test as a user that does not own the test's files, so that a file's mode
// holds even when the tests run as root (as CI does).

#include <sys/types.h>

#include <functional>

namespace palv::testkit {

// The user the child runs as when the test runs as root ("nobody").
constexpr uid_t other_user_id = 65534;
constexpr gid_t other_group_id = 65534;

// Runs `body` in a forked child as another user (as root: drops to other_user_id; otherwise the
// child keeps the test's user, whom a mode of 0 already keeps out) and returns the child's exit
// code, or -1 when it did not exit normally. The child runs only `body`: keep it to file calls
// and plain code, since other threads of the test do not exist there.
int exit_code_as_other_user(const std::function<int()>& body);

}  // namespace palv::testkit
