#pragma once
// Strict JSON reading and the project's JSON writers.
//
// Reading: one JSON text into nlohmann::json, refusing (by default) duplicate keys, a
// byte-order mark, invalid UTF-8 and anything but JSON white space after the value, with a
// nesting cap. Numbers keep their class:
//   - written without fraction or exponent and non-negative, within 0..2^64-1: unsigned
//     (is_number_unsigned());
//   - written without fraction or exponent and negative, within -2^63..-1: signed
//     (is_number_integer() && !is_number_unsigned());
//   - everything else is a double (is_number_float()): `1.0`, `1e2`, integers outside both
//     ranges (`18446744073709551616`, `-9223372036854775809`), and `-0`, which reads as the
//     double -0.0 (its sign is kept; it is not the integer 0).
//
// Writing: UTF-8 as it is (no \u escapes for non-ASCII), control characters escaped, and
// invalid UTF-8 inside a string replaced by U+FFFD instead of failing.
//   - nlohmann::json keeps object keys sorted in byte order, so its output is canonical;
//   - nlohmann::ordered_json keeps the members in insertion order, for records whose member
//     order is fixed.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace palv {

struct JsonReadOptions {
  bool refuse_duplicate_keys = true;   // off: the last of the repeated members wins
  bool refuse_byte_order_mark = true;  // off: one leading UTF-8 byte-order mark is skipped
  bool refuse_invalid_utf8 = true;     // off: ill-formed UTF-8 reads as U+FFFD (offsets in
                                       // errors then count in that repaired text)
  bool refuse_trailing_text = true;    // off: reading stops after the first value
  std::size_t max_depth = 128;         // arrays and objects nested deeper are refused
};

enum class JsonErrorCode {
  syntax,           // not JSON (includes an empty text and lone surrogate escapes)
  duplicate_key,    // an object names the same key twice; `key` holds it
  byte_order_mark,  // the text starts with a UTF-8 byte-order mark
  invalid_utf8,     // a string holds ill-formed UTF-8
  trailing_text,    // something other than white space follows the value
  too_deep,         // nesting beyond max_depth
  number_overflow,  // a number too large for a double (1e400)
};

struct JsonError {
  JsonErrorCode code;
  std::string message;  // our own sentence; it never quotes the input (keys excepted)
  std::string key;      // the repeated key, for duplicate_key
  std::size_t offset;   // 0-based byte offset of the last byte read when reading stopped
  std::size_t line;     // 1-based line of `offset`
  std::size_t column;   // 1-based byte column of `offset` within its line

  // message + " at line L column C"
  std::string text() const;
};

// Position of a byte offset: 1-based line, and 1-based byte column within that line.
struct JsonPosition {
  std::size_t line;
  std::size_t column;
};
JsonPosition json_position(std::string_view text, std::size_t offset) noexcept;

// Any thread; no shared state. Never throws for bad input (only std::bad_alloc).
Result<nlohmann::json, JsonError> parse_json(std::string_view text, JsonReadOptions options = {});

// Compact text: no white space between tokens.
// The value at a JSON pointer ("/a/b", "/list/0"), or null when the pointer leads nowhere.
const nlohmann::json* json_at(const nlohmann::json& value, std::string_view pointer);
// The text at a pointer, when a string stands there.
const std::string* text_at(const nlohmann::json& value, std::string_view pointer);

std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);
// Pretty text: 2-space indent, ": " after keys, no line feed after the last line.
std::string dump_json_pretty(const nlohmann::json& value);
std::string dump_json_pretty(const nlohmann::ordered_json& value);

}  // namespace palv
