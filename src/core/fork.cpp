/*
 * Finds programs on PATH, runs jobs one after another on a single detached thread, and passes an
 * exec's errno from child to parent. A caller of run queues a pointer to its job and waits; the
 * serving thread runs the job with the mutex released, then sets done under it.
 */
#include "core/fork.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace palv {
namespace {

bool is_runnable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class ForkingThread {
 public:
  static ForkingThread& instance() {
    static auto* thread = new ForkingThread();  // never destroyed: it serves until the process ends
    return *thread;
  }
  void run(const std::function<void()>& job) {
    // Lives on the caller's stack; the queued pointer stays valid because run returns only after
    // done is set. A job must not call run itself, as the one thread that could serve it is busy.
    Job mine{&job, false};
    std::unique_lock lock(mutex_);
    queue_.push_back(&mine);
    wake_.notify_all();
    done_.wait(lock, [&] { return mine.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done;
  };
  ForkingThread() {
    std::thread([this] { serve(); }).detach();
  }
  void serve() {
    // Inherited from whichever thread first asked; children keep the forking thread's mask
    // through exec.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      // Released so that others can queue while the job runs. An exception leaving the job would
      // end the process.
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      // All callers share done_, so all are woken and each checks its own flag.
      done_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory: "/usr/bin::/bin" tries "./name" second.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_runnable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

void run_on_forking_thread(const std::function<void()>& job) { ForkingThread::instance().run(job); }

void report_exec_failure(int report_fd) {
  // Saved first, since write may change errno.
  const int code = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

int read_exec_failure(int report_fd) {
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report_fd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}

}  // namespace palv
