// The stand-in wsl.exe: runs `[-d NAME] -e PROG ARGS...` on this machine by replacing itself
// with PROG (no shell in between), optionally inside a per-distribution sandbox root.
//
// Environment:
//   WSL_STANDIN_ROOT    distribution NAME lives in ROOT/NAME (HOME=ROOT/NAME/home,
//                       TMPDIR=ROOT/NAME/tmp, PATH=ROOT/NAME/bin:$WSL_STANDIN_PATH); without -d
//                       the distribution is "default". A ROOT without it has no distributions.
//   WSL_STANDIN_PATH    the PATH after the sandbox's own bin (default: /usr/local/bin:/usr/bin:/bin)
//   WSL_STANDIN_MODE    run (default) | not_installed | hang | exit:N
//   WSL_STANDIN_RECORD  file that gets one JSON line per invocation (argv, WSL_UTF8, the
//                       script of `-e sh -s`)

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr int wsl_error_exit = 255;  // wsl.exe's -1, as an exit status here
constexpr std::size_t max_script_bytes = 16u << 20;

// What wsl.exe prints when no distribution is installed.
constexpr const char* no_distributions_text =
    "Windows Subsystem for Linux has no installed distributions.\r\n"
    "You can resolve this by installing a distribution with the instructions below:\r\n"
    "\r\n"
    "Use 'wsl.exe --list --online' to list available distributions\r\n"
    "and 'wsl.exe --install <Distro>' to install.\r\n";
constexpr const char* no_such_distribution_text =
    "There is no distribution with the supplied name.\r\n"
    "Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND\r\n";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// wsl.exe's own messages are UTF-16LE unless WSL_UTF8 asks for UTF-8.
void print_wsl_message(const std::string& ascii_text) {
  auto utf8 = env_text("WSL_UTF8");
  if (utf8 && *utf8 == "1") {
    write_all(STDOUT_FILENO, ascii_text);
    return;
  }
  std::string wide;
  for (char c : ascii_text) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  write_all(STDOUT_FILENO, wide);
}

bool make_dirs(const std::string& path) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_script_bytes) break;
  }
  return out;
}

void append_record(const std::string& path, const json& entry) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::close(fd);
}

// Puts `bytes` where standard input was, so the program reads them as its input.
bool replace_stdin(const std::string& bytes) {
  int fd = ::memfd_create("wsl-standin-stdin", 0);
  if (fd < 0) return false;
  write_all(fd, bytes);
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::dup2(fd, STDIN_FILENO) < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> distro;
  int exec_at = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-d" || arg == "--distribution") && i + 1 < argc) {
      distro = argv[++i];
    } else if (arg == "-e" || arg == "--exec") {
      exec_at = i + 1;
      break;
    } else {
      std::string text = "Invalid command line argument: " + arg + "\r\n";
      print_wsl_message(text);
      return wsl_error_exit;
    }
  }

  auto record = env_text("WSL_STANDIN_RECORD");
  bool runs_script = exec_at >= 0 && exec_at + 1 < argc &&
                     std::strcmp(argv[exec_at], "sh") == 0 &&
                     std::strcmp(argv[exec_at + 1], "-s") == 0;
  std::optional<std::string> script;
  if (record && !record->empty()) {
    json entry;
    entry["pid"] = ::getpid();
    entry["argv"] = json::array();
    for (int i = 0; i < argc; ++i) entry["argv"].push_back(argv[i]);
    auto utf8 = env_text("WSL_UTF8");
    entry["env"] = json{{"WSL_UTF8", utf8 ? json(*utf8) : json()}};
    if (runs_script) {
      // The client writes the whole script and closes the pipe, so it can be read here first
      // and handed on unchanged.
      script = read_all(STDIN_FILENO);
      entry["script"] = *script;
    }
    append_record(*record, entry);
  }

  std::string mode = env_text("WSL_STANDIN_MODE").value_or("run");
  if (mode == "not_installed") {
    print_wsl_message(no_distributions_text);
    return wsl_error_exit;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);

  if (auto root = env_text("WSL_STANDIN_ROOT"); root && !root->empty()) {
    std::string name = distro.value_or("default");
    std::string home = *root + "/" + name;
    if (!is_dir(home)) {
      print_wsl_message(distro ? no_such_distribution_text : no_distributions_text);
      return wsl_error_exit;
    }
    std::string tmp = home + "/tmp";
    make_dirs(home + "/home");
    make_dirs(tmp);
    std::string base = env_text("WSL_STANDIN_PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    // An empty entry would mean the current folder, so an empty base adds nothing.
    std::string path = base.empty() ? home + "/bin" : home + "/bin:" + base;
    ::setenv("HOME", (home + "/home").c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    // The Linux side does not share the Windows user's folders.
    for (const char* name_var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "GW_CLIENT_DATA_DIR"}) {
      ::unsetenv(name_var);
    }
  }

  if (exec_at < 0 || exec_at >= argc) {
    // An interactive shell is of no use to the client; it always names a program.
    print_wsl_message("wsl.exe stand-in: only `-e PROG ARGS...` is supported\r\n");
    return wsl_error_exit;
  }
  if (script && !replace_stdin(*script)) {
    print_wsl_message("wsl.exe stand-in: could not hand the script on\r\n");
    return wsl_error_exit;
  }
  std::vector<char*> args(argv + exec_at, argv + argc);
  args.push_back(nullptr);
  if (std::strcmp(args[0], "sh") == 0) {
    ::execv("/bin/sh", args.data());
  } else {
    ::execvp(args[0], args.data());
  }
  std::string text = std::string("wsl.exe stand-in: cannot run ") + argv[exec_at] + ": " +
                     std::strerror(errno) + "\n";
  write_all(STDERR_FILENO, text);
  return errno == ENOENT ? 127 : 126;
}
