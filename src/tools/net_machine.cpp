#include "tools/net_machine.hpp"

#include "framework/command.hpp"

namespace palv::tools {

Result<NetMachine> read_net_machine(const nlohmann::json& value) {
  if (!value.is_object()) {
    return err("invalid type: " + fw::detail::json_kind(value) + ", expected struct NetMachine");
  }
  NetMachine out;
  for (auto [key, field] : {std::pair{"name", &out.name}, std::pair{"host_id", &out.host_id}}) {
    auto it = value.find(key);
    if (it == value.end()) return err(std::string("missing field `") + key + "`");
    if (!it->is_string()) {
      return err("invalid type: " + fw::detail::json_kind(*it) + ", expected a string");
    }
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace palv::tools
