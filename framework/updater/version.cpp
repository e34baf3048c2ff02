/*
 * Turns version text into a SemVer and orders two of them. Parsing cuts the text from the right:
 * build metadata comes off first, then the pre-release, and what remains must be the three
 * numbers. The first malformed piece ends parsing with its cause. Comparison relies on the parser
 * having refused leading zeros, so a SemVer filled in by hand must keep that rule too.
 */
#include "framework/updater/version.hpp"

#include <algorithm>
#include <limits>

namespace palv::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
  if (!is_digits(s)) return err(std::string("the ") + what + " is not a number");
  if (s.size() > 1 && s.front() == '0') return err(std::string("leading zero in the ") + what);
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: 18446744073709551615
    // passes, while a last digit of 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return err(std::string("the ") + what + " is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    // Empty pieces are kept, so "1..2" yields three parts and empty input yields one; callers
    // reject them. The parts are views into the caller's text.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numeric identifiers are compared as text, so they may exceed 64 bits; "9" sorts before "10" by
// length.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Without leading zeros, a longer number is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Must precede the dash search, because build metadata may itself contain "-", as in
  // "1.0.0+a-b".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (const auto id : split(build, '.')) {
      if (!is_identifier(id)) return err("malformed build metadata");
    }
    v.build = build;
    text = text.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id)) return err("malformed pre-release");
      if (is_digits(id) && id.size() > 1 && id.front() == '0') {
        return err("leading zero in a numeric pre-release identifier");
      }
      // Copies the view, so the result does not depend on the lifetime of `text`.
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return err("not three numbers separated by dots");
  auto major = parse_number(numbers[0], "major number");
  if (!major) return err(major.error());
  auto minor = parse_number(numbers[1], "minor number");
  if (!minor) return err(minor.error());
  auto patch = parse_number(numbers[2], "patch number");
  if (!patch) return err(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // Two releases also arrive here, with both lists empty, and compare equal.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace palv::updater
