#pragma once
// GatewayTarget: how one host's gateway is dialled. This machine's gateway through wsl.exe,
// an SSH path (refused on this platform), a peer reached over the relay, or an SSH host entry
// that is dialled through its peer-to-peer fallback.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/url.hpp"

namespace palv::gateway {

struct LocalTarget {};
struct SshTarget {
  std::filesystem::path path;
};
struct P2pTarget {
  std::vector<std::shared_ptr<const Url>> relays;  // in order; immutable, shared by copies
  std::optional<std::string> token;                 // pairing token; none in account mode
  std::array<std::uint8_t, 32> endpoint_id{};
};
struct SshWithFallbackTarget;

using GatewayTarget = std::variant<LocalTarget, SshTarget, P2pTarget, SshWithFallbackTarget>;

struct SshWithFallbackTarget {
  std::string alias;
  std::string data_dir;
  std::shared_ptr<GatewayTarget> fallback;  // owned; never null once built
};

// Equality by the variants' rules: paths component by component, relays by serialisation and
// order, tokens absent vs present (even empty) differ, fallbacks recursively.
bool target_eq(const GatewayTarget& a, const GatewayTarget& b);
// A deep copy: texts copied, relay URLs shared, the fallback copied the same way.
GatewayTarget clone_gateway_target(const GatewayTarget& target);
// P2p and SshWithFallback are reached over the relay.
bool is_relay_target(const GatewayTarget& target);

}  // namespace palv::gateway
