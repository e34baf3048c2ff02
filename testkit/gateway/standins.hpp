#pragma once
// Where the stand-in gw and wsl.exe programs are, and the files they leave for tests: the
// gw's record of received lines, its scenario file, the wsl.exe invocation record, and a
// sandbox of WSL distributions.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace palv::testkit {

// The folder holding `gw` and `wsl.exe` of this build.
std::string standin_bin_dir();
std::string standin_gw_path();
std::string standin_wsl_path();
// The version the stand-in gw reports when nothing overrides it.
std::string standin_gw_version();

// Puts the stand-ins' folder first on this process's PATH and names this process as the one the
// stand-in daemons end with (once; later calls do nothing).
void put_standins_first_on_path();

// One line the gw received, in arrival order across every gw process of the data directory.
struct ReceivedLine {
  int pid = 0;
  int conn = 0;              // connection number inside that process
  std::string line;          // exactly as received, without the "\n"
  std::optional<nlohmann::json> frame;  // the line parsed as JSON, when it parses
};
std::vector<ReceivedLine> read_received(const std::string& data_dir);
// The parsed request frames of `method` among them.
std::vector<nlohmann::json> received_requests(const std::string& data_dir,
                                              const std::string& method);

// Writes <data dir>/scenario.json, which every gw process of that directory reads at start.
void write_scenario(const std::string& data_dir, const nlohmann::json& scenario);

// A root of sandboxed WSL distributions for the stand-in wsl.exe. add_distro makes
// ROOT/NAME with its home, tmp and bin; `env` gives the variables that point wsl.exe at it.
class WslSandbox {
 public:
  WslSandbox();
  std::string root() const { return dir_.path().string(); }
  // Returns the distribution's folder; its home is <folder>/home.
  std::string add_distro(const std::string& name = "default");
  // Links `tool` (found on this machine's PATH, or an absolute path) into the
  // distribution's bin under its base name.
  bool link_tool(const std::string& distro, const std::string& tool);
  std::string record_path() const { return (dir_.path() / "wsl-record.jsonl").string(); }
  // WSL_STANDIN_ROOT, WSL_STANDIN_RECORD, and WSL_STANDIN_PATH when `base_path` is given
  // (the PATH after the distribution's own bin; "" hides every tool but those linked).
  std::vector<std::pair<std::string, std::optional<std::string>>> env(
      std::optional<std::string> base_path = std::nullopt) const;

 private:
  TempDir dir_{"palv-wsl"};
};

// The invocations the stand-in wsl.exe appended to a record file.
std::vector<nlohmann::json> read_wsl_record(const std::string& path);

}  // namespace palv::testkit
