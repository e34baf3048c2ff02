#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace palv {
namespace {

struct Utf8Step {
  std::size_t length;  // bytes taken: the whole sequence, or the maximal ill-formed subpart
  bool valid;
  char32_t code_point;
};

// Reads one sequence at the start of [p, end) following the table of well-formed byte
// sequences: the second byte's range depends on the lead byte, the rest are 80..BF.
Utf8Step next_utf8(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true, lead};
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) return {i, false, 0};
    const unsigned char b = p[i];
    if (b < lo || b > hi) return {i, false, 0};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {i, true, cp};
}

bool all_ascii8(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// Length of the white-space character that starts at the front of `s`, or 0.
std::size_t white_space_prefix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) return is_unicode_white_space(p[0]) ? 1 : 0;
  const Utf8Step step = next_utf8(p, p + s.size());
  return step.valid && is_unicode_white_space(step.code_point) ? step.length : 0;
}

// Length of the white-space character that ends `s`, or 0. Every white-space character has
// a lead byte that cannot be a continuation byte, so matching the last 1 to 3 bytes
// against a whole sequence is exact even on text that is not valid as a whole.
std::size_t white_space_suffix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (p[n - 1] < 0x80) return is_unicode_white_space(p[n - 1]) ? 1 : 0;
  for (std::size_t len = 2; len <= 3 && len <= n; ++len) {
    const unsigned char* start = p + n - len;
    const Utf8Step step = next_utf8(start, p + n);
    if (step.valid && step.length == len) {
      return is_unicode_white_space(step.code_point) ? len : 0;
    }
  }
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t valid_utf8_prefix(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    if (end - p >= 8 && all_ascii8(p)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Utf8Step step = next_utf8(p, end);
    if (!step.valid) break;
    p += step.length;
  }
  return static_cast<std::size_t>(p - begin);
}

bool is_valid_utf8(std::string_view text) noexcept {
  return valid_utf8_prefix(text) == text.size();
}

std::string utf8_lossy(std::string_view text) {
  std::size_t good = valid_utf8_prefix(text);
  if (good == text.size()) return std::string(text);
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 8);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    out.append(reinterpret_cast<const char*>(p), good);
    p += good;
    if (p == end) break;
    const Utf8Step step = next_utf8(p, end);
    out.append(replacement);
    p += step.length;
    good = valid_utf8_prefix(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (const std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (const std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over at most three continuation bytes to the lead byte of the cut sequence.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = max_bytes;
  return text.substr(0, cut);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace palv
