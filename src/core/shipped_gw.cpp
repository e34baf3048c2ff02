/*
 * Finds out the version of the gw program that sits next to the running executable by running it
 * with --version and taking the last word it prints. shipped_gw_version puts a cache in front of
 * the probe: a found version is kept and read without a lock, a failure is remembered for a while,
 * and a mutex lets one cached probe run at a time. The async functions run the blocking ones on a
 * thread pool and hand the value back through a oneshot channel, so a waiting coroutine can leave
 * early. The process-wide state lives in one static State.
 */
#include "core/shipped_gw.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "core/oneshot.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/process.hpp"

namespace palv {
namespace {

using namespace std::chrono_literals;
constexpr auto probe_deadline = 5s;
constexpr auto retry_delay = 30s;

struct State {
  std::mutex probe_mutex;  // held for the whole of every cached probe
  // Guarded by probe_mutex, as is `retired`.
  std::optional<std::chrono::steady_clock::time_point> last_failure;
  std::mutex dir_mutex;
  std::filesystem::path dir_override;
  // Set once, published with release so lock-free readers see empty or the whole text.
  std::atomic<const std::string*> cache{nullptr};
  // Texts a test reset took out of the cache: kept, since a reader may still be reading one.
  std::vector<std::unique_ptr<const std::string>> retired;
};

State& state() {
  static State s;
  return s;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::optional<std::filesystem::path> executable_dir() {
  {
    std::lock_guard lock(state().dir_mutex);
    if (!state().dir_override.empty()) return state().dir_override;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Reads both pipes to their ends.
void drain(int out_fd, int err_fd, std::string& out, std::string& err_text) {
  // Both pipes are polled together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err_text};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

std::optional<std::string> version_word(std::string_view text) {
  const std::string repaired = utf8_lossy(text);
  const std::string_view word = detail::last_word(repaired);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

}  // namespace

std::optional<std::filesystem::path> shipped_gw_path() {
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  auto path = *dir / "gw";
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // status follows symbolic links, so a link whose target is gone counts as no gw. Whether the
  // file can be run shows only when it is spawned.
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  return path;
}

std::optional<std::string> probe_shipped_gw() {
  auto path = shipped_gw_path();
  if (!path) {
    PALV_DEBUG("shipped_gw", "no shipped gw next to the executable; version comparisons fall back to the client's own version");
    return std::nullopt;
  }
  const std::string gw = path->string();
  auto child = spawn(Command{gw, {"--version"}, {}},
                     SpawnOptions{.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::pipe, .kill_on_drop = true});
  if (!child) {
    PALV_WARN("shipped_gw", "running the shipped gw with --version failed to start", {"gw", quoted(gw)}, {"err", child.error()});
    return std::nullopt;
  }
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Result<int> status = err("not finished");
    std::string out, err_text;
  };
  // Shared with the detached thread, which may outlive this call after a timeout; the last holder
  // frees the outcome and the child.
  auto outcome = std::make_shared<Outcome>();
  auto owned = std::make_shared<Child>(std::move(child).value());
  std::thread([outcome, owned] {
    std::string out, err_text;
    drain(owned->stdout_fd(), owned->stderr_fd(), out, err_text);
    auto status = owned->wait();
    // Locked only now, so the draining and waiting above do not keep the caller from noticing its
    // deadline.
    std::lock_guard lock(outcome->m);
    outcome->status = std::move(status);
    outcome->out = std::move(out);
    outcome->err_text = std::move(err_text);
    outcome->done = true;
    outcome->cv.notify_all();
  }).detach();

  std::unique_lock lock(outcome->m);
  // The predicate also covers a child that finished before the wait began, whose notification
  // would otherwise be missed.
  if (!outcome->cv.wait_for(lock, probe_deadline, [&] { return outcome->done; })) {
    // The late result reaches nobody; the child is killed so that its thread ends too.
    owned->kill();
    PALV_WARN("shipped_gw", "the --version run of the shipped gw timed out", {"gw", quoted(gw)});
    return std::nullopt;
  }
  if (!outcome->status) {
    PALV_WARN("shipped_gw", "the --version run of the shipped gw failed", {"gw", quoted(gw)}, {"err", outcome->status.error()});
    return std::nullopt;
  }
  if (*outcome->status != 0) {
    PALV_WARN("shipped_gw", "the --version run of the shipped gw exited with a non-zero status", {"gw", quoted(gw)},
              {"status", *outcome->status});
    return std::nullopt;
  }
  auto word = version_word(outcome->out);
  if (!word) word = version_word(outcome->err_text);
  if (!word) return std::nullopt;
  PALV_INFO("shipped_gw", "shipped gw version", {"gw", quoted(gw)}, {"version", *word});
  return word;
}

std::optional<std::string> shipped_gw_version_cached() {
  // Acquire pairs with the release store in shipped_gw_version: a reader that sees the pointer
  // also sees the finished string.
  if (const std::string* c = state().cache.load(std::memory_order_acquire)) return *c;
  return std::nullopt;
}

std::optional<std::string> shipped_gw_version() {
  if (auto c = shipped_gw_version_cached()) return c;
  std::lock_guard lock(state().probe_mutex);
  // Looked up again under the lock: callers that queued behind a running probe take its result
  // instead of starting their own.
  if (auto c = shipped_gw_version_cached()) return c;
  const auto now = std::chrono::steady_clock::now();
  // Keeps a broken gw from being started on every call: after a failure at 0 s, a call at 10 s
  // gets nothing at once, and one at 31 s probes again.
  if (state().last_failure && now - *state().last_failure < retry_delay) return std::nullopt;
  auto v = probe_shipped_gw();
  if (!v) {
    // Read anew, since the probe itself can take up to the deadline; the delay counts from its
    // end.
    state().last_failure = std::chrono::steady_clock::now();
    return std::nullopt;
  }
  // Leaked on purpose: the cache is set once and read lock-free for the life of the process.
  state().cache.store(new std::string(*v), std::memory_order_release);
  return v;
}

namespace {

// Runs `read` on the blocking pool and waits for its value. The wait is cancellable: a
// cancelled caller leaves at once with operation_aborted, and the run's late value is dropped.
asio::awaitable<std::optional<std::string>> on_pool(asio::thread_pool::executor_type blocking,
                                                    std::optional<std::string> (*read)(), const char* what) {
  auto channel = make_oneshot<std::optional<std::string>>();
  auto tx = std::make_shared<OneshotSender<std::optional<std::string>>>(std::move(channel.first));
  OneshotReceiver<std::optional<std::string>> rx = std::move(channel.second);
  asio::post(blocking, [tx, read, what] {
    std::optional<std::string> value;
    try {
      // An exception must not leave the pool handler, and the waiting coroutine still needs an
      // answer: after a std::exception an empty value is sent.
      value = read();
    } catch (const std::exception& e) {
      if (what) PALV_WARN("shipped_gw", what, {"err", std::string_view(e.what())});
    }
    tx->send(std::move(value));
  });
  auto got = co_await rx.receive();
  if (got.ok()) co_return std::move(got).value();
  if (got.error() == OneshotError::cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> shipped_gw_version_async(asio::thread_pool::executor_type blocking) {
  if (auto c = shipped_gw_version_cached()) co_return c;
  co_return co_await on_pool(blocking, &shipped_gw_version, "reading the shipped gw version failed abnormally");
}

asio::awaitable<std::optional<std::string>> probe_shipped_gw_async(asio::thread_pool::executor_type blocking) {
  co_return co_await on_pool(blocking, &probe_shipped_gw, nullptr);
}

namespace detail {
std::string_view last_word(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  // Step through the code points; one that trims to nothing is white space and starts the
  // word anew after it. A byte that is not valid UTF-8 is never white space.
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size();) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass for
    // ASCII.
    const auto lead = static_cast<unsigned char>(t[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + n > t.size() || !is_valid_utf8(t.substr(i, n))) n = 1;
    // For "gw 1.2" the space at index 2 sets start to 3, leaving "1.2". Empty input skips the loop
    // and yields an empty word.
    if (trim_white_space(t.substr(i, n)).empty()) start = i + n;
    i += n;
  }
  return t.substr(start);
}

void set_shipped_gw_dir_for_tests(std::filesystem::path dir) {
  // An empty path ends the override, since executable_dir then uses the real location.
  std::lock_guard lock(state().dir_mutex);
  state().dir_override = std::move(dir);
}
void reset_shipped_gw_cache_for_tests() {
  // Waits for a cached probe in progress, so that its result is stored first and then cleared
  // here, not written after the reset.
  std::lock_guard lock(state().probe_mutex);
  state().last_failure.reset();
  if (const std::string* old = state().cache.exchange(nullptr, std::memory_order_acq_rel)) {
    state().retired.emplace_back(old);
  }
}
}  // namespace detail

}  // namespace palv
