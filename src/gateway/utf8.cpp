/*
 * Decodes UTF-8 strictly, one code point at a time, and builds trimming, validation, repair and
 * word search on that decoder. A decoded length of 0 means invalid, and each caller chooses its
 * own answer: stop trimming, fail, substitute, or step over one byte. The functions that return
 * views point into the caller's text, which must outlive them.
 */
#include "gateway/utf8.hpp"

namespace palv::gateway {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point at `pos`; returns its length, or 0 for an invalid sequence.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF, so they fall
  // through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, such as E0 80 80, which gives 0 and is below 0x800, and also
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Length of the last code point ending at `end` when it is valid, else 0.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t& out) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;
    // The lengths must match: for "a" followed by a stray 0x80, the lead decodes to 1 byte, not 2,
    // so the result is 0.
    return decode_at(s, start, out) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_at(text, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stopping at begin leaves an empty view when the text is all white space.
  while (end > begin) {
    char32_t c = 0;
    const std::size_t n = decode_before(text, end, c);
    if (n == 0 || !is_white_space(c)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = decode_at(text, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_at(text, i, c);
    if (n == 0) {
      // Only one byte is skipped per replacement, so a cut-off E2 82 yields two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view last_word(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  std::size_t i = 0, start = 0;
  while (i < t.size()) {
    char32_t c = 0;
    std::size_t n = decode_at(t, i, c);
    // An invalid byte counts as part of a word, not as a separator.
    if (n == 0) n = 1;
    else if (is_white_space(c)) start = i + n;
    i += n;
  }
  return t.substr(start);
}

}  // namespace palv::gateway
