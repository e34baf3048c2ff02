#include "gateway/standins.hpp"

#include "gw/owner_watch.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace palv::testkit {

namespace {

// A last line without its newline is returned too; if it was caught half written, it fails to
// parse and the callers drop it.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Turns a parse failure into nullopt. A filled result can still be any JSON value, even null, so
// callers that read members check is_object first.
std::optional<nlohmann::json> parse(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string find_on_path(const std::string& tool) {
  // A name with a slash is taken as a path and returned without checking that it exists.
  if (tool.find('/') != std::string::npos) return tool;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + tool;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

std::string standin_bin_dir() { return PALV_STANDIN_BIN_DIR; }
std::string standin_gw_path() { return standin_bin_dir() + "/gw"; }
std::string standin_wsl_path() { return standin_bin_dir() + "/wsl.exe"; }
std::string standin_gw_version() { return PALV_STANDIN_GW_VERSION; }

void put_standins_first_on_path() {
  static std::once_flag once;
  // Runs once per process; otherwise each call would put the folder on PATH again.
  std::call_once(once, [] {
    const char* path = std::getenv("PATH");
    std::string next = standin_bin_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    ::setenv("PATH", next.c_str(), 1);
    // Stand-in daemons started through this process's children end with it.
    ::setenv(gw::owner_pid_env, gw::this_process_as_owner().c_str(), 1);
  });
}

std::vector<ReceivedLine> read_received(const std::string& data_dir) {
  std::vector<ReceivedLine> out;
  for (const auto& text : read_lines(data_dir + "/received.jsonl")) {
    auto entry = parse(text);
    if (!entry || !entry->is_object()) continue;
    ReceivedLine line;
    line.pid = entry->value("pid", 0);
    line.conn = entry->value("conn", 0);
    line.line = entry->value("line", std::string());
    // Text that is not JSON still yields an entry: `line` keeps it and `frame` stays empty.
    line.frame = parse(line.line);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<nlohmann::json> received_requests(const std::string& data_dir,
                                              const std::string& method) {
  std::vector<nlohmann::json> out;
  for (const auto& line : read_received(data_dir)) {
    if (line.frame && line.frame->is_object() && line.frame->value("method", "") == method) {
      out.push_back(*line.frame);
    }
  }
  return out;
}

void write_scenario(const std::string& data_dir, const nlohmann::json& scenario) {
  std::filesystem::create_directories(data_dir);
  std::string final_path = data_dir + "/scenario.json";
  std::string temp = final_path + ".tmp." + std::to_string(::getpid());
  {
    // The inner scope closes and flushes the stream before the rename, so a gw that is starting
    // reads either the old scenario or the whole new one.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << scenario.dump(2);
  }
  std::filesystem::rename(temp, final_path);
}

WslSandbox::WslSandbox() = default;

std::string WslSandbox::add_distro(const std::string& name) {
  std::string dir = root() + "/" + name;
  for (const char* sub : {"/home", "/tmp", "/bin"}) std::filesystem::create_directories(dir + sub);
  return dir;
}

bool WslSandbox::link_tool(const std::string& distro, const std::string& tool) {
  std::string target = find_on_path(tool);
  if (target.empty()) return false;
  std::string link = root() + "/" + distro + "/bin/" +
                     std::filesystem::path(target).filename().string();
  std::error_code ec;
  // Fails, and so returns false, when the distribution's bin does not exist or already holds that
  // name.
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

std::vector<std::pair<std::string, std::optional<std::string>>> WslSandbox::env(
    std::optional<std::string> base_path) const {
  std::vector<std::pair<std::string, std::optional<std::string>>> vars{
      {"WSL_STANDIN_ROOT", root()}, {"WSL_STANDIN_RECORD", record_path()}};
  // Tests for presence, not for content: an empty string is still passed on.
  if (base_path) vars.emplace_back("WSL_STANDIN_PATH", *base_path);
  return vars;
}

std::vector<nlohmann::json> read_wsl_record(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const auto& text : read_lines(path)) {
    if (auto entry = parse(text)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace palv::testkit
