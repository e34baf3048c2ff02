/*
 * Rates how well a gateway's version fits the one the client expects, and turns the verdict into a
 * page payload or a blocking error. compare_gw_versions parses both texts into number triples,
 * ranks them, and looks at build numbers only when the triples tie. The verdict travels in a
 * CompatRecord, which compat_payload and gateway_blocked_error read. Nothing here keeps state
 * between calls; local_platform_now looks up the shipped gw afresh each time.
 */
#include "gateway/compat.hpp"

#include <limits>
#include <vector>

#include "core/text.hpp"
#include "gateway/frames.hpp"
#include "core/shipped_gw.hpp"

#ifndef PALV_PLATFORM_TARGET
#error "PALV_PLATFORM_TARGET must be defined by the build"
#endif

namespace palv::gateway {
namespace {

std::optional<std::uint64_t> all_digits(std::string_view s) {
  if (s.empty()) return {};
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap: with v at 1844674407370955161, a next
    // digit of 5 gives exactly the u64 maximum and passes, while 6 returns none.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return {};
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return all_digits(text.substr(0, n));
}

// Pieces past the third are ignored and each number ends at its first non-digit, so "0.1.1+abc.b7"
// reads as 0.1.1 and "1.2.3-rc1" ranks equal to "1.2.3".
std::optional<GwVersion> parse_gw_version(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  const auto pieces = palv::split(t, '.');
  GwVersion v;
  auto major = leading_number(pieces[0]);
  if (!major) return {};
  v.major = *major;
  if (pieces.size() > 1) {
    auto minor = leading_number(pieces[1]);
    if (!minor) return {};
    v.minor = *minor;
  }
  if (pieces.size() > 2) {
    auto patch = leading_number(pieces[2]);
    if (!patch) return {};
    v.patch = *patch;
  }
  return v;
}

std::optional<std::uint64_t> build_number(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  const std::size_t plus = t.find('+');
  if (plus == std::string_view::npos) return {};
  for (std::string_view piece : palv::split(t.substr(plus + 1), '.')) {
    // The size test keeps digits non-empty for the front() below. A piece that does not fit, such
    // as "b7x", is passed over and the search goes on.
    if (piece.size() < 2 || piece.front() != 'b') continue;
    std::string_view digits = piece.substr(1);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (auto n = all_digits(digits)) return n;
  }
  return {};
}

std::optional<std::string_view> compat_state_name(CompatState state) {
  switch (state) {
    case CompatState::compatible: return "compatible";
    case CompatState::outdated: return "outdated";
    case CompatState::incompatible: return "incompatible";
    case CompatState::too_old: return "too_old";
    case CompatState::unrated: break;
  }
  return std::nullopt;
}

bool is_blocking(CompatState state) {
  return state == CompatState::incompatible || state == CompatState::too_old;
}

CompatState compare_gw_versions(const std::optional<std::string>& gateway, std::string_view expected) {
  if (!gateway) return CompatState::too_old;
  const auto g = parse_gw_version(*gateway);
  const auto e = parse_gw_version(expected);
  if (!g || !e) return CompatState::incompatible;
  if (g->major != e->major) return CompatState::incompatible;
  // With major 0 a differing minor blocks in both directions: 0.2.0 against an expected 0.1.9 is
  // incompatible, whereas 1.3.0 against 1.2.9 is compatible.
  if (g->major == 0 && g->minor != e->minor) return CompatState::incompatible;
  const auto key = [](const GwVersion& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (key(*g) > key(*e)) return CompatState::compatible;
  if (key(*g) < key(*e)) return CompatState::outdated;
  // The triples are equal here: +b6 against +b7 is outdated, a build number on the gateway's side
  // alone is compatible, on the expected side alone outdated.
  const auto gb = build_number(*gateway);
  const auto eb = build_number(expected);
  if (gb && eb && *gb < *eb) return CompatState::outdated;
  if (gb) return CompatState::compatible;
  if (eb) return CompatState::outdated;
  return CompatState::compatible;
}

nlohmann::json compat_payload(const CompatRecord& r, const std::optional<std::string>& local_platform) {
  const auto text = [](const std::optional<std::string>& t) {
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
  };
  const auto name = compat_state_name(r.state);
  // Absent values go out as null, so the same five keys are present each time.
  return nlohmann::json{
      {"state", name ? nlohmann::json(std::string(*name)) : nlohmann::json(nullptr)},
      {"gateway_version", text(r.gateway_version)},
      {"expected_gw_version", text(r.expected_gw_version)},
      {"gateway_platform", text(r.gateway_platform)},
      {"local_platform", text(local_platform)},
  };
}

std::string_view build_platform_target() { return PALV_PLATFORM_TARGET; }

std::optional<std::string> local_platform_now() {
  if (!palv::shipped_gw_path()) return std::nullopt;
  return std::string(build_platform_target());
}

std::optional<GwError> gateway_blocked_error(const CompatRecord& record) {
  if (!is_blocking(record.state)) return std::nullopt;
  return GwError{GwIncompatible{record.gateway_version, record.expected_gw_version}};
}

}  // namespace palv::gateway
