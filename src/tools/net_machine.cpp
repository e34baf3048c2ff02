/*
 * Reads a NetMachine from JSON given either as an array of two strings or as an object with
 * host_id and name. The first problem found ends the read with an error text, so the caller never
 * gets a half-filled machine.
 */
#include "tools/net_machine.hpp"

#include "framework/json_kind.hpp"

namespace palv::tools {

namespace {

using fw::detail::json_kind;

Result<std::string> text_of(const nlohmann::json& value) {
  if (!value.is_string()) return err("invalid type: " + json_kind(value) + ", expected a string");
  return value.get<std::string>();
}

}  // namespace

Result<NetMachine> read_net_machine(const nlohmann::json& value) {
  NetMachine out;
  if (value.is_array()) {
    // Position decides in this form: host_id first, then name.
    if (value.size() != 2) {
      return err("invalid length " + std::to_string(value.size()) + ", expected struct NetMachine with 2 elements");
    }
    auto host_id = text_of(value[0]);
    if (!host_id) return err(std::move(host_id).error());
    auto name = text_of(value[1]);
    if (!name) return err(std::move(name).error());
    out.host_id = std::move(host_id).value();
    out.name = std::move(name).value();
    return out;
  }
  if (!value.is_object()) return err("invalid type: " + json_kind(value) + ", expected struct NetMachine");
  // Members in the order they come; a missing one is named after the walk, host_id first.
  bool has_host_id = false;
  bool has_name = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const bool is_host_id = it.key() == "host_id";
    // Unknown members are skipped, whatever their type.
    if (!is_host_id && it.key() != "name") continue;
    auto text = text_of(it.value());
    // A wrong type is reported before a missing member: {"name": 5} gives the type error, not the
    // missing host_id.
    if (!text) return err(std::move(text).error());
    (is_host_id ? out.host_id : out.name) = std::move(text).value();
    (is_host_id ? has_host_id : has_name) = true;
  }
  if (!has_host_id) return err("missing field `host_id`");
  if (!has_name) return err("missing field `name`");
  return out;
}

}  // namespace palv::tools
