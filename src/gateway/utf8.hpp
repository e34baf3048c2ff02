#pragma once
// UTF-8 helpers for text that comes from outside (gateway lines, program output).

#include <string>
#include <string_view>

namespace palv::gateway {

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);
// The last run of non-white-space characters of `text`, or empty when it has none.
std::string_view last_word(std::string_view text);

}  // namespace palv::gateway
