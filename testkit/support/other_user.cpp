/*
 * Runs a callback in a forked child that first gives up root, and passes its result back as an
 * exit status.
 */
#include "support/other_user.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace palv::testkit {

int exit_code_as_other_user(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::geteuid() == 0) {
      // The user goes last: without root's uid the process could no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(other_group_id) != 0 || ::setuid(other_user_id) != 0) {
        ::_exit(125);
      }
    }
    // Stays 126 when `body` throws.
    int code = 126;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace palv::testkit
