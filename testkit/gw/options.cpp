#include "gw/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace palv::testkit::gw {

// An empty file gives an empty string, not nullopt, so callers can tell it from one that cannot be
// opened.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string self_executable() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the returned length has to set the string's size.
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string trim(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string default_data_dir() {
  auto home = env_text("HOME");
  return home.value_or(".") + "/.local/share/vantrel-gateway";
}

bool load_scenario(Settings& settings, std::string& error) {
  std::optional<std::string> path = settings.scenario_path;
  if (!path) path = env_text("GW_STANDIN_SCENARIO");
  if (!path && !settings.data_dir.empty()) {
    std::string in_dir = settings.data_dir + "/scenario.json";
    struct stat st {};
    // This file is optional, so it is probed first. A path from the settings or the environment
    // skips the probe and is an error when it cannot be opened.
    if (::stat(in_dir.c_str(), &st) == 0) path = in_dir;
  }
  if (!path) return true;
  auto text = read_text_file(*path);
  if (!text) {
    error = "reading scenario " + *path + ": cannot open";
    return false;
  }
  try {
    json parsed = json::parse(*text);
    if (!parsed.is_object()) {
      error = "reading scenario " + *path + ": not a JSON object";
      return false;
    }
    // Assigned only after a successful parse, so a failure leaves the previous scenario in place.
    settings.scenario = std::move(parsed);
    settings.scenario_path = path;
  } catch (const std::exception& e) {
    error = "reading scenario " + *path + ": " + e.what();
    return false;
  }
  return true;
}

std::string version_file(const std::string& data_dir) { return data_dir + "/standin-version"; }

std::string reported_version(const std::string* data_dir) {
  if (data_dir != nullptr && !data_dir->empty()) {
    if (auto text = read_text_file(version_file(*data_dir))) {
      // Trimming removes the newline an editor leaves at the end.
      auto version = trim(*text);
      if (!version.empty()) return version;
    }
  }
  if (auto version = env_text("GW_STANDIN_VERSION")) return *version;
  auto self = self_executable();
  if (!self.empty()) {
    if (auto text = read_text_file(self + ".version")) {
      auto version = trim(*text);
      if (!version.empty()) return version;
    }
  }
  return PALV_STANDIN_GW_VERSION;
}

std::string gateway_socket_path(const std::string& data_dir) { return data_dir + "/gw.sock"; }
std::string control_socket_path(const std::string& data_dir) {
  return data_dir + "/control.sock";
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return true;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 steps over a leading slash: /a/b creates /a, then, once find returns
    // npos, the whole path.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void log_line(const std::string& data_dir, const std::string& text) {
  std::string line = "gw[" + std::to_string(::getpid()) + "] " + text + "\n";
  // Standard error is free for logs: the protocol owns standard output alone.
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
  if (data_dir.empty()) return;
  std::string path = data_dir + "/standin.log";
  // O_APPEND puts each write at the current end, so processes sharing the log do not overwrite
  // each other's lines.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ignored = ::write(fd, line.data(), line.size());
  ::close(fd);
}

json member_object(const json& scenario, const char* key) {
  auto it = scenario.find(key);
  // A member of another type also counts as missing, so callers can look up keys in the result
  // without a type check.
  if (it == scenario.end() || !it->is_object()) return json::object();
  return *it;
}

}  // namespace palv::testkit::gw
