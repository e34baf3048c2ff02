// Fatal-signal capture. The handler runs in a process that may be broken, so it uses only
// async-signal-safe calls (open, write, close, clock_gettime, sigaction, raise) on buffers
// prepared at installation. The spool file is read back and sent at the next start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>
#include <system_error>

#include "gw-telemetry/client.hpp"

namespace gw_telemetry {

using nlohmann::json;

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the consent flag");

constexpr std::string_view spool_magic = "gw-telemetry spool 1";
constexpr std::size_t max_spool_bytes = 64 * 1024;
constexpr std::size_t max_message_bytes = 1024;

struct Caught {
  int number;
  const char* name;
  const char* description;
};
constexpr std::array<Caught, 5> caught_signals = {{
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
}};

// The handlers run here, not on the thread's own stack: after a stack overflow that stack has
// no room left for any call, and the kernel would end the process without running them.
constexpr std::size_t alternate_stack_bytes = 64 * 1024;
alignas(16) char alternate_stack[alternate_stack_bytes];

char spool_path[4096];
std::array<struct sigaction, 5> previous_actions{};
std::atomic<bool> installed{false};
std::atomic<bool> spool_written{false};
std::terminate_handler previous_terminate = nullptr;

void put(int fd, const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(int fd, const char* text) { put(fd, text, std::strlen(text)); }

void put_number(int fd, long long value) {
  char digits[24];
  std::size_t n = 0;
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) put(fd, "-", 1);
  while (n > 0) put(fd, &digits[--n], 1);
}

// Writes the spool once per process, and only while the user allows crash reports.
void write_spool(const char* kind, int number, int code, const char* message, std::size_t message_len) {
  if (!crash_reports_enabled_flag().load()) return;
  if (spool_written.exchange(true)) return;
  const int fd = ::open(spool_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  put(fd, spool_magic.data(), spool_magic.size());
  put(fd, "\nkind=");
  put(fd, kind);
  put(fd, "\nsignal=");
  put_number(fd, number);
  put(fd, "\ncode=");
  put_number(fd, code);
  put(fd, "\ntime=");
  put_number(fd, static_cast<long long>(now.tv_sec));
  if (message != nullptr) {
    put(fd, "\nmessage=");
    put(fd, message, message_len);
  }
  put(fd, "\n");
  ::close(fd);
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
  write_spool("signal", number, info != nullptr ? info->si_code : 0, nullptr, 0);
  for (std::size_t i = 0; i < caught_signals.size(); ++i) {
    if (caught_signals[i].number == number) sigaction(number, &previous_actions[i], nullptr);
  }
  // Delivered again once this handler returns, to the previous action (by default the
  // end of the process with a core dump); a fault re-raises itself by re-running.
  raise(number);
}

void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "terminate called after throwing a value that is not a std::exception";
    }
  }
  if (message.size() > max_message_bytes) message.resize(max_message_bytes);
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  write_spool("terminate", SIGABRT, 0, message.data(), message.size());
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

const Caught* caught_by_number(long number) {
  for (const auto& c : caught_signals) {
    if (c.number == number) return &c;
  }
  return nullptr;
}

// The event of one spool file, or nothing when it is not one.
std::optional<json> read_spool(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != spool_magic) return std::nullopt;
  std::string kind, message;
  long number = 0, code = 0;
  long long time = 0;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    try {
      if (key == "kind") kind = value;
      else if (key == "signal") number = std::stol(value);
      else if (key == "code") code = std::stol(value);
      else if (key == "time") time = std::stoll(value);
      else if (key == "message") message = value;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const Caught* caught = caught_by_number(number);
  if (caught == nullptr || (kind != "signal" && kind != "terminate")) return std::nullopt;
  json exception;
  json mechanism = {{"type", kind == "signal" ? "signalhandler" : "terminate"}, {"handled", false}};
  if (kind == "signal") {
    exception = {{"type", caught->name}, {"value", caught->description}};
    mechanism["meta"] = {{"signal", {{"number", number}, {"code", code}, {"name", caught->name}}}};
  } else {
    exception = {{"type", "std::terminate"}, {"value", message}};
  }
  exception["mechanism"] = std::move(mechanism);
  json event = {{"level", "fatal"}, {"exception", {{"values", json::array({exception})}}}};
  if (time > 0) event["timestamp"] = time;
  return event;
}

// Gives the calling thread the alternate stack unless it has one already (a sanitizer's own).
void install_alternate_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  stack.ss_flags = 0;
  ::sigaltstack(&stack, nullptr);
}

// The first bytes of a spool file; nothing for what is not a regular file (a link, a FIFO:
// opened without blocking) or cannot be read.
std::optional<std::string> read_spool_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes(max_spool_bytes, '\0');
    std::size_t filled = 0;
    ssize_t n = 0;
    while (filled < bytes.size()) {
      n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    if (n >= 0) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

}  // namespace

bool install_fatal_signal_capture(const std::filesystem::path& spool_dir) {
  if (installed.exchange(true)) return false;
  std::error_code ec;
  std::filesystem::create_directories(spool_dir, ec);
  if (ec) return false;
  ::chmod(spool_dir.c_str(), 0700);
  const std::string path = (spool_dir / ("crash-" + std::to_string(::getpid()) + ".spool")).string();
  if (path.size() >= sizeof spool_path) return false;
  std::memcpy(spool_path, path.c_str(), path.size() + 1);
  install_alternate_stack();
  for (std::size_t i = 0; i < caught_signals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(caught_signals[i].number, &action, &previous_actions[i]);
  }
  previous_terminate = std::set_terminate(&on_terminate);
  return true;
}

std::vector<json> take_spooled_crashes(const std::filesystem::path& spool_dir) {
  std::vector<json> out;
  std::error_code ec;
  // Stepped with an error code: the range-for's increment throws on a read error of the folder.
  for (std::filesystem::directory_iterator it(spool_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with("crash-") || !name.ends_with(".spool")) continue;
    if (auto text = read_spool_file(path)) {
      if (auto event = read_spool(*text)) out.push_back(std::move(*event));
    }
    std::error_code remove_ec;
    std::filesystem::remove(path, remove_ec);
  }
  return out;
}

}  // namespace gw_telemetry
