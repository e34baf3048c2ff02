#pragma once
// HostError: the error of the host commands and of every step that runs inside WSL for them.
// The page receives it as {"message": ..., "needs_interactive": ...}, in that order.

#include <nlohmann/json.hpp>
#include <string>

namespace palv::hosts {

struct HostError {
  std::string message;             // the whole sentence shown to the user
  bool needs_interactive = false;  // false in every error of this build

  friend bool operator==(const HostError&, const HostError&) = default;
};

inline HostError host_error(std::string message) { return HostError{std::move(message), false}; }

// The JSON object the page receives; the member order is fixed.
nlohmann::ordered_json host_error_value(const HostError& error);
// host_error_value as compact JSON text.
std::string host_error_json(const HostError& error);

}  // namespace palv::hosts
