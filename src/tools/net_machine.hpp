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

// Reads {name, host_id} (other members ignored); the error names the bad member.
Result<NetMachine> read_net_machine(const nlohmann::json& value);

}  // namespace palv::tools
