#pragma once
// Version-skew rating: reading gw version texts, comparing a gateway's version with the one the
// client expects, and the per-host record that decides whether a host is blocked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/errors.hpp"

namespace palv::gateway {

struct GwVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const GwVersion&, const GwVersion&) = default;
};

// Leading decimal digits of `text` as a u64; none without digits or on overflow.
std::optional<std::uint64_t> leading_number(std::string_view text);
// "v1.2.3-rc1" -> 1.2.3; "0.1" -> 0.1.0; none for "", "1.", "1.x", "vv1".
std::optional<GwVersion> parse_gw_version(std::string_view text);
// The first "b<digits>" piece after "+", split at ".": "0.1.1+abc.b7" -> 7.
std::optional<std::uint64_t> build_number(std::string_view text);

enum class CompatState { unrated, compatible, outdated, incompatible, too_old };
// "compatible", ...; none for unrated.
std::optional<std::string_view> compat_state_name(CompatState state);
bool is_blocking(CompatState state);

// Rates gateway version G against expected E; never unrated.
CompatState compare_gw_versions(const std::optional<std::string>& gateway, std::string_view expected);

struct CompatRecord {
  std::optional<std::string> gateway_version;
  std::optional<std::string> expected_gw_version;
  std::optional<std::string> gateway_platform;
  CompatState state = CompatState::unrated;
  friend bool operator==(const CompatRecord&, const CompatRecord&) = default;
};

// The params of "gateway.compat". `local_platform` is this build's platform name when a gw
// ships next to the client, else none.
nlohmann::json compat_payload(const CompatRecord& record, const std::optional<std::string>& local_platform);
// This build's platform as "os-arch" (e.g. "linux-x86_64").
std::string_view build_platform_target();
// build_platform_target() when a gw ships next to the client, else none.
std::optional<std::string> local_platform_now();

// The incompatible error when the record blocks the host, else none.
std::optional<GwError> gateway_blocked_error(const CompatRecord& record);

}  // namespace palv::gateway
