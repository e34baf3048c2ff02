#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata) and their
// precedence, as the updater compares a published version with the running one.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace palv::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // after "+"; ignored by comparisons
};

// Parses strictly: three numbers without leading zeros, identifiers of [0-9A-Za-z-], numeric
// pre-release identifiers without leading zeros, numbers that fit 64 bits. Error: a short
// cause ("leading zero in the minor number").
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers in order; a pre-release sorts before its release; identifiers compare
// numerically when both are numeric, numeric before alphanumeric, else by ASCII; a shorter
// list of equal identifiers sorts first. Build metadata never counts.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace palv::updater
