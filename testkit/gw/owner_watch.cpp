/*
 * Ties the life of one process to that of another, named in an environment variable by pid and
 * start time together. The owner's side builds the value with this_process_as_owner. On the other
 * side end_with_owner hands it to check_owner and then returns, exits at once, or leaves a
 * detached thread waiting for the owner's end. Both sides take the start time from
 * process_start_time, so the two numbers can be compared for equality.
 */
#include "gw/owner_watch.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace palv::testkit::gw {
namespace {

// Builds the whole line first and passes it to one write call, so nothing is left in a stream
// buffer when std::_Exit follows.
void say(const std::string& text) {
  const std::string line = "gw: " + text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// from_chars stops quietly at the first character that does not fit, hence the check that it
// reached the end: "12" passes, while "12x", " 12", "" and a number too large for T do not.
template <typename T>
bool parse_whole(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<unsigned long long> process_start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces and ')': the fields
  // after it start past the last ')'. Field 3 (the state) is the first of them.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Each pass overwrites `field`, so the loop ends with field 22 in it. A line with fewer fields
  // gives none.
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long start = 0;
  if (!parse_whole(field, start)) return std::nullopt;
  return start;
}

std::string this_process_as_owner() {
  // Read once per process (a test starts many children); a forked child reads its own.
  static std::mutex m;
  static int read_for = 0;
  static std::string owner;
  const int pid = static_cast<int>(::getpid());
  std::lock_guard lock(m);
  if (read_for != pid) {
    // A start time that cannot be read becomes 0, which keeps the value in the form check_owner
    // parses.
    owner = std::to_string(pid) + ":" + std::to_string(process_start_time(pid).value_or(0));
    read_for = pid;
  }
  return owner;
}

OwnerCheck check_owner(std::string_view value) {
  OwnerCheck check;
  const auto colon = value.find(':');
  unsigned long long start = 0;
  // For "4711:98765" the pid is 4711 and the start time 98765. Without a colon, with a pid below 1
  // or with stray characters in either half, the verdict stays at its default, malformed.
  if (colon == std::string_view::npos || !parse_whole(value.substr(0, colon), check.pid) || check.pid <= 0 ||
      !parse_whole(value.substr(colon + 1), start)) {
    check.reason = std::string(owner_pid_env) + " is not <pid>:<start time>: '" + std::string(value) +
                   "'; the daemon does not watch an owner";
    return check;
  }
  const auto now = process_start_time(check.pid);
  if (!now) {
    check.verdict = OwnerCheck::Verdict::gone;
    check.reason = "the owner named in " + std::string(owner_pid_env) + " (pid " + std::to_string(check.pid) +
                   ") has ended; a leftover value ends this daemon at once";
  } else if (*now != start) {
    check.verdict = OwnerCheck::Verdict::gone;
    check.reason = "the owner named in " + std::string(owner_pid_env) + " (pid " + std::to_string(check.pid) +
                   ") has ended and its pid now names another process; a leftover value ends this daemon at once";
  } else {
    check.verdict = OwnerCheck::Verdict::watch;
  }
  return check;
}

void end_with_owner() {
  const char* text = std::getenv(owner_pid_env);
  if (text == nullptr) return;
  OwnerCheck check = check_owner(text);
  if (check.verdict == OwnerCheck::Verdict::malformed) {
    say(check.reason);
    return;
  }
  if (check.verdict == OwnerCheck::Verdict::gone) {
    say(check.reason);
    std::_Exit(0);
  }
  // The descriptor refers to the process itself, not its number, so a later reuse of the pid
  // cannot mislead the wait. ESRCH means the owner has already ended, and is left to the exit
  // further down.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, check.pid, 0));
  if (fd < 0 && errno != ESRCH) {
    say(std::string("cannot watch the owner named in ") + owner_pid_env + ": " + std::strerror(errno));
    return;
  }
  // Checked again once the descriptor holds the process: the owner may have ended, and its
  // pid been reused, between the check above and the open.
  if (fd < 0 || check_owner(text).verdict != OwnerCheck::Verdict::watch) {
    say("the owner named in " + std::string(owner_pid_env) + " (pid " + std::to_string(check.pid) +
        ") ended as this daemon started");
    std::_Exit(0);
  }
  // A pidfd becomes readable when its process ends. Interrupted polls are repeated. std::_Exit
  // ends the whole process from this thread without running destructors or exit handlers that
  // other threads may still depend on.
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace palv::testkit::gw
