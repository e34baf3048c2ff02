#pragma once
// A machine named by the page for port forwarding and the editor.

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace palv::tools {

struct NetMachine {
  std::string name;
  std::string host_id;
  friend bool operator==(const NetMachine&, const NetMachine&) = default;
};

// Reads {"host_id", "name"} (other members ignored) or ["host_id", "name"]; the error names
// the bad member or length.
Result<NetMachine> read_net_machine(const nlohmann::json& value);

}  // namespace palv::tools
