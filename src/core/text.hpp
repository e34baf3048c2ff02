#pragma once
// UTF-8 text helpers: validity, lossy repair, Unicode white-space trimming, cutting at a
// character boundary and splitting at a separator. Every function works on bytes and never
// allocates unless it returns a std::string or a vector.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace palv {

// True for the code points of the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c) noexcept;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF, no cut-off sequence).
bool is_valid_utf8(std::string_view text) noexcept;

// Length in bytes of the longest well-formed UTF-8 prefix of `text`; equals text.size()
// exactly when the text is valid, else it is the offset of the first bad byte.
std::size_t valid_utf8_prefix(std::string_view text) noexcept;

// Copy of `text` in which every maximal ill-formed subsequence is replaced by U+FFFD, the
// usual lossy decoding (one replacement per maximal subpart, as the Unicode standard
// recommends). Valid text comes back unchanged.
std::string utf8_lossy(std::string_view text);

// `text` without the Unicode white space at its start and end. Bytes that are not valid
// UTF-8 are never white space, so trimming stops at them.
std::string_view trim_white_space(std::string_view text) noexcept;

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
// UTF-8 sequence. On invalid input the cut moves back at most three continuation bytes, so
// that a run of stray continuation bytes is cut where it stands.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept;

// The pieces of `text` between the separators, empty ones included: "a..b" gives
// {"a", "", "b"} and "" gives {""}. The pieces view `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// ASCII letters only; every other byte stays as it is.
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// `text` without the slashes at its end: "https://a.b//" gives "https://a.b".
std::string strip_trailing_slashes(std::string_view text);
// Every `from` in `text` replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace palv
