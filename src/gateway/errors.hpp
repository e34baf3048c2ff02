#pragma once
// GwError: the error of every exchange with a gateway. Callers branch on the variant; the page
// receives the JSON object tagged by "type"; people read the display text.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace palv::gateway {

struct GwNotConnected {
  std::string host_id;
};
struct GwTransport {
  std::string message;
};
struct GwRpc {
  std::int64_t code = 0;
  std::string message;
};
struct GwProtocolMismatch {
  std::uint64_t client = 0;
  std::uint64_t gateway = 0;
};
struct GwTimeout {
  std::string host_id;
  std::uint64_t ms = 0;
};
struct GwIncompatible {
  std::optional<std::string> gateway;
  std::optional<std::string> expected;
};

using GwError =
    std::variant<GwNotConnected, GwTransport, GwRpc, GwProtocolMismatch, GwTimeout, GwIncompatible>;

// {"type":..., fields...}, keys ascending; absent optional texts are null.
nlohmann::json gw_error_to_value(const GwError& error);
// The sentence for a person, e.g. "not connected to host `local`".
std::string gw_error_display(const GwError& error);

}  // namespace palv::gateway
