#pragma once
// JSON text written straight into an output buffer, byte for byte as the compact writer
// (to_compact) would write it, and a gateway line's own "params" text when it is already
// in that form, so that an event can pass it on without parsing it into a value and
// writing it out again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace palv::gateway {

// Appends `value` in decimal, as the compact writer writes an integer.
void append_integer(std::string& out, std::uint64_t value);
void append_integer(std::string& out, std::int64_t value);

// Appends `text` as a JSON string: control characters, '"' and '\' escaped, everything else
// as it is; ill-formed UTF-8 becomes U+FFFD, as the compact writer does.
void append_json_string(std::string& out, std::string_view text);

// Appends the compact form of `value` (to_compact) without a temporary text.
void append_compact(std::string& out, const nlohmann::json& value);

// `line` is one JSON object that the strict reader has accepted (white space around it
// allowed). Returns the text of its "params" member when that text is exactly what
// to_compact writes for the value the reader made of it; none when there is no "params",
// when a top-level key is written with escapes, or when the text differs from the compact
// form in any way (white space, key order, a repeated key, escapes the writer does not use,
// a fraction or exponent other than the shortest text of the number, -0, an integer out of
// range, nesting beyond 128).
std::optional<std::string_view> compact_params_text(std::string_view line);

}  // namespace palv::gateway
