// The stand-in gw: the command line the client uses (--version, pipe, serve, service
// install, self-update) over the newline-delimited JSON protocol, with injectable faults.

#include "gw/folder_lock.hpp"
#include "gw/options.hpp"
#include "gw/owner_watch.hpp"
#include "gw/p2p.hpp"
#include "gw/relay.hpp"
#include "gw/server.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace gw = palv::testkit::gw;
using gw::json;

namespace {

constexpr auto service_start_wait = std::chrono::seconds(10);
constexpr auto service_poll_period = std::chrono::milliseconds(20);
// How long a pipe waits for the gateway that holds the data directory to answer its socket
// (one that has just taken the lock binds it a moment later).
constexpr auto holder_answer_wait = std::chrono::seconds(5);

void write_text(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int usage() {
  write_text(STDERR_FILENO,
             "usage: gw --version | pipe | serve | service install|status | endpoint-id | self-update "
             "[--artifact PATH] | p2p --enable --relay-url URL  [--data-dir DIR] [--scenario FILE] [--workspace-root DIR] "
             "[--echo-pace-ms N]\n");
  return 2;
}

int print_version(const gw::Settings& settings) {
  json spec = gw::member_object(settings.scenario, "version_output");
  std::string version = gw::reported_version(&settings.data_dir);
  write_text(STDOUT_FILENO, spec.value("stdout", "gw " + version + "\n"));
  write_text(STDERR_FILENO, spec.value("stderr", std::string()));
  if (int linger = spec.value("linger_ms", 0); linger > 0) {
    // A gw that prints its version and then keeps running.
    std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  }
  return spec.value("exit", 0);
}

// A pipe serves in-process only as the data directory's one gateway. While another holds it,
// the pipe waits for that gateway's socket and relays to it; one that never answers there (a
// peer server) is refused with the reason.
int run_pipe(gw::Settings& settings) {
  std::string mode = "auto";
  if (const char* env = std::getenv("GW_STANDIN_PIPE"); env != nullptr && *env != '\0') {
    mode = env;
  }
  mode = settings.scenario.value("pipe", mode);
  const std::string socket_path = gw::gateway_socket_path(settings.data_dir);
  const auto deadline = std::chrono::steady_clock::now() + holder_answer_wait;
  for (;;) {
    if (mode != "inprocess") {
      int fd = gw::connect_socket(socket_path);
      if (fd >= 0) return gw::relay_stdio(fd);
      // "Does a daemon answer?" is asked with a bare `gw pipe` (data directory from the
      // environment); the client's own dial names --data-dir and may be served in-process.
      if (mode == "relay" || !settings.data_dir_from_flag) {
        write_text(STDERR_FILENO, "gw: no gateway daemon is listening on " + socket_path + "\n");
        return 1;
      }
    }
    gw::FolderLock lock;
    std::string error;
    if (lock.take(settings.data_dir, error)) return gw::serve_stdio(settings);
    if (mode == "inprocess" || std::chrono::steady_clock::now() >= deadline) {
      write_text(STDERR_FILENO, "gw: " + error + (mode == "inprocess" ? "" : ", and it does not answer on " + socket_path) + "\n");
      return 1;
    }
    std::this_thread::sleep_for(service_poll_period);
  }
}

bool daemon_answers(const std::string& data_dir) {
  int fd = gw::connect_socket(gw::gateway_socket_path(data_dir));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Starts `serve` detached from this process and its session, then waits for its socket.
int service_install(const gw::Settings& settings) {
  json spec = gw::member_object(settings.scenario, "service_install");
  std::string mode = spec.value("mode", "serve");
  if (mode == "fail") {
    write_text(STDERR_FILENO,
               spec.value("stderr", std::string("gw: no service manager is available\n")));
    return spec.value("exit", 1);
  }
  if (mode == "no_serve") return spec.value("exit", 0);
  if (daemon_answers(settings.data_dir)) return 0;

  std::string log_dir = settings.data_dir + "/logs";
  gw::make_dirs(log_dir);
  // The daemon's command line names this program by its path, as `pkill -f "$GW serve"`
  // in the provisioning scripts expects.
  std::string self = settings.argv.empty() ? std::string() : settings.argv[0];
  if (self.find('/') == std::string::npos) {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    self = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "gw";
  }
  std::vector<std::string> args{self, "serve", "--data-dir", settings.data_dir};
  if (settings.scenario_path) {
    args.push_back("--scenario");
    args.push_back(*settings.scenario_path);
  }
  pid_t child = ::fork();
  if (child < 0) {
    write_text(STDERR_FILENO, std::string("gw: fork failed: ") + std::strerror(errno) + "\n");
    return 1;
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) std::_Exit(0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open((log_dir + "/service.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  auto deadline = std::chrono::steady_clock::now() + service_start_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (daemon_answers(settings.data_dir)) return 0;
    std::this_thread::sleep_for(service_poll_period);
  }
  write_text(STDERR_FILENO, "gw: the service did not come up\n");
  return 1;
}

// The stand-in's own command (the default run hands the id to the site stand-in, which lists
// this machine by it once its link is approved).
int print_endpoint_id(const gw::Settings& settings) {
  std::string error;
  const std::string id = gw::endpoint_id(settings.data_dir, error);
  if (id.empty()) {
    write_text(STDERR_FILENO, "gw: " + error + "\n");
    return 1;
  }
  write_text(STDOUT_FILENO, id + "\n");
  return 0;
}

int service_status(const gw::Settings& settings) {
  bool up = daemon_answers(settings.data_dir);
  write_text(STDOUT_FILENO, up ? "running\n" : "not running\n");
  return up ? 0 : 3;
}

int self_update(const gw::Settings& settings, const std::string& artifact) {
  json spec = gw::member_object(settings.scenario, "self_update");
  std::string version = gw::reported_version(&settings.data_dir);
  std::string fallback = artifact.empty()
                             ? "gw " + version + " is already the latest version\n"
                             : "gw updated from " + artifact + "\n";
  if (auto next = spec.find("version"); next != spec.end() && next->is_string()) {
    if (FILE* f = std::fopen(gw::version_file(settings.data_dir).c_str(), "w")) {
      std::fputs(next->get<std::string>().c_str(), f);
      std::fclose(f);
    }
    fallback = "gw updated to " + next->get<std::string>() + "\n";
    // The running daemon picks the new version up by restarting.
    int fd = gw::connect_socket(gw::control_socket_path(settings.data_dir));
    if (fd >= 0) {
      write_text(fd, "{\"op\":\"restart\"}\n");
      char ack[64];
      [[maybe_unused]] auto n = ::read(fd, ack, sizeof ack);
      ::close(fd);
    }
  }
  write_text(STDOUT_FILENO, spec.value("stdout", fallback));
  write_text(STDERR_FILENO, spec.value("stderr", std::string()));
  return spec.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    gw::Settings settings;
    std::vector<std::string> words;
    std::string artifact;
    for (int i = 0; i < argc; ++i) settings.argv.emplace_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if ((arg == "--data-dir" || arg == "--scenario" || arg == "--artifact" ||
           arg == "--workspace-root" || arg == "--echo-pace-ms" || arg == "--relay-url") &&
          i + 1 < argc) {
        std::string value = argv[++i];
        if (arg == "--workspace-root") {
          settings.workspace_root = value;
        } else if (arg == "--relay-url") {
          std::size_t start = 0;
          while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string::npos) comma = value.size();
            std::string item = gw::trim(value.substr(start, comma - start));
            if (!item.empty()) settings.relay_urls.push_back(item);
            start = comma + 1;
          }
        } else if (arg == "--echo-pace-ms") {
          char* end = nullptr;
          long long ms = std::strtoll(value.c_str(), &end, 10);
          if (end == value.c_str() || *end != '\0' || ms < 0) return usage();
          settings.echo_pace_ms = ms;
        } else if (arg == "--data-dir") {
          settings.data_dir = value;
          settings.data_dir_from_flag = true;
        } else if (arg == "--scenario") {
          settings.scenario_path = value;
        } else {
          artifact = value;
        }
      } else {
        words.push_back(arg);
      }
    }
    if (words.empty()) return usage();
    if (settings.data_dir.empty()) {
      const char* env = std::getenv("GW_DATA_DIR");
      settings.data_dir = env != nullptr && *env != '\0' ? env : gw::default_data_dir();
    }
    std::string error;
    if (!gw::load_scenario(settings, error)) {
      write_text(STDERR_FILENO, "gw: " + error + "\n");
      return 2;
    }
    const std::string& command = words[0];
    if (command == "--version" || command == "-V" || command == "version") {
      return print_version(settings);
    }
    bool serves = command == "pipe" || command == "serve" || command == "service" ||
                  command == "self-update" || command == "p2p" || command == "endpoint-id";
    if (serves && !gw::make_dirs(settings.data_dir)) {
      write_text(STDERR_FILENO, "gw: cannot create " + settings.data_dir + ": " +
                                    std::strerror(errno) + "\n");
      return 1;
    }
    if (command == "pipe") return run_pipe(settings);
    if (command == "serve") {
      gw::end_with_owner();
      return gw::serve_socket(settings);
    }
    if (command == "p2p" && words.size() >= 2 && words[1] == "--enable") return gw::serve_p2p(settings);
    if (command == "service" && words.size() >= 2 && words[1] == "install") {
      return service_install(settings);
    }
    if (command == "service" && words.size() >= 2 && words[1] == "status") {
      return service_status(settings);
    }
    if (command == "self-update") return self_update(settings, artifact);
    if (command == "endpoint-id") return print_endpoint_id(settings);
    return usage();
  } catch (const std::exception& e) {
    write_text(STDERR_FILENO, std::string("gw: ") + e.what() + "\n");
    return 70;
  }
}
