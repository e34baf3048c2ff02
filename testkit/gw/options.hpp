#pragma once
// Command-line and environment settings shared by the stand-in gw's commands.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace palv::testkit::gw {

using nlohmann::json;

// What every command of the stand-in is given, resolved once at start.
struct Settings {
  std::vector<std::string> argv;      // the whole command line, for restarts
  std::string data_dir;               // --data-dir, else $GW_DATA_DIR, else the default
  bool data_dir_from_flag = false;    // --data-dir was given explicitly
  std::optional<std::string> scenario_path;  // --scenario, else $GW_STANDIN_SCENARIO,
                                             // else <data dir>/scenario.json when present
  json scenario = json::object();
  std::string workspace_root;              // --workspace-root; empty: scenario, env, $HOME
  std::optional<long long> echo_pace_ms;   // --echo-pace-ms
  std::vector<std::string> relay_urls;     // --relay-url (repeatable, or one comma list)
  std::optional<std::string> pairing_token;  // set while serving peers over the relay
  std::optional<std::string> pairing;        // the pairing string printed then
};

// The data directory when neither --data-dir nor GW_DATA_DIR names one.
std::string default_data_dir();

// Loads the scenario named by the settings. A scenario that exists but does not parse is a
// broken test: the error text says which file and why.
bool load_scenario(Settings& settings, std::string& error);

// The version this gw reports, in order: <data dir>/standin-version, $GW_STANDIN_VERSION,
// a file "<this executable>.version", the version built in.
std::string reported_version(const std::string* data_dir);

// Path of the version file that set_version writes, inside the data directory.
std::string version_file(const std::string& data_dir);

// Socket paths inside the data directory.
std::string gateway_socket_path(const std::string& data_dir);
std::string control_socket_path(const std::string& data_dir);

// Creates the directory and its parents; false with errno set on failure.
bool make_dirs(const std::string& path);

// Appends one line to <data dir>/standin.log and writes it to standard error as well.
void log_line(const std::string& data_dir, const std::string& text);

// A scenario member as an object, or an empty object.
json member_object(const json& scenario, const char* key);

std::string trim(std::string text);

// A file's bytes, or none when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);

}  // namespace palv::testkit::gw
