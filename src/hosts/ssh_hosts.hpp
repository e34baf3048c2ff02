#pragma once
// ssh_hosts.json: per host id, the SSH alias a machine was installed under and its gateway's
// data directory. Read by the gateway connection and the machines subsystem; entries are only
// ever removed. Callers pass the file's path (the data directory joined with the file name).

#include <filesystem>
#include <map>
#include <string>

#include "core/result.hpp"

namespace palv::hosts {

struct SshHost {
  std::string alias;
  std::string data_dir;
  friend bool operator==(const SshHost&, const SshHost&) = default;
};

using SshHosts = std::map<std::string, SshHost>;  // by the host id's bytes

inline constexpr std::string_view ssh_hosts_file_name = "ssh_hosts.json";

// Never fails: a missing or unreadable file gives no entries silently; a file that does not
// parse logs a warning (fields err, path) and gives no entries. Synchronous file I/O.
SshHosts load_ssh_hosts(const std::filesystem::path& path);
// Creates the parent folder and replaces the file atomically with the pretty-printed map.
// Error: "saving the ssh host: {error}".
Status save_ssh_hosts(const std::filesystem::path& path, const SshHosts& hosts);
// Removes one entry under the file's lock in this process and across processes
// (ssh_hosts.json.lock); a missing entry (or an unreadable file) is success and writes nothing.
Status forget_ssh_host(const std::filesystem::path& path, const std::string& host_id);

}  // namespace palv::hosts
