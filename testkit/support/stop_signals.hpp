#pragma once
// For the stand-in programs that serve until SIGINT or SIGTERM: the signals are blocked before
// any thread starts (so that no serving thread takes them), then awaited.

#include <pthread.h>
#include <signal.h>

namespace palv::testkit {

class StopSignals {
 public:
  // Call before the first thread starts.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void wait() const {
    int number = 0;
    sigwait(&set_, &number);
  }

 private:
  sigset_t set_{};
};

}  // namespace palv::testkit
