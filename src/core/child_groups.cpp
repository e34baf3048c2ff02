#include "core/child_groups.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace palv {
namespace {

// More than the client ever runs at once (a handful of wsl.exe runs, one transport per host).
constexpr std::size_t max_child_groups = 1024;
std::array<std::atomic<pid_t>, max_child_groups> child_groups{};

constexpr std::array exit_signals{SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::array<struct sigaction, exit_signals.size()> previous_actions{};

// Only async-signal-safe calls: kill, sigaction, raise.
void on_exit_signal(int number) {
  const int saved_errno = errno;
  for (auto& slot : child_groups) {
    const pid_t group = slot.load(std::memory_order_relaxed);
    if (group > 0) ::kill(-group, SIGKILL);
  }
  for (std::size_t i = 0; i < exit_signals.size(); ++i) {
    if (exit_signals[i] == number) ::sigaction(number, &previous_actions[i], nullptr);
  }
  errno = saved_errno;
  // Blocked while this handler runs, so delivered to the previous action once it returns; a
  // fault re-raises itself by running the faulting instruction again.
  ::raise(number);
}

}  // namespace

bool remember_child_group(pid_t group) {
  for (auto& slot : child_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group, std::memory_order_relaxed)) return true;
  }
  return false;
}

void forget_child_group(pid_t group) {
  for (auto& slot : child_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) return;
  }
}

void end_child_groups_on_fatal_signals() {
  struct sigaction action {};
  action.sa_handler = &on_exit_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < exit_signals.size(); ++i) {
    ::sigaction(exit_signals[i], &action, &previous_actions[i]);
  }
}

}  // namespace palv
