#include "hosts/host_error.hpp"

namespace palv::hosts {

nlohmann::ordered_json host_error_value(const HostError& error) {
  nlohmann::ordered_json value;
  value["message"] = error.message;
  value["needs_interactive"] = error.needs_interactive;
  return value;
}

std::string host_error_json(const HostError& error) {
  // Replace, not throw: a message from program output may hold bytes that are not UTF-8.
  return host_error_value(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace palv::hosts
