#include "gateway/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "core/text.hpp"

namespace palv::gateway {
namespace {

using Json = nlohmann::json;

constexpr char hex_digits[] = "0123456789abcdef";

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that opens at s[i] ('"'); npos when it does not close.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Index just past the value that starts at s[i]; npos when the text ends first. No recursion:
// brackets are counted, strings skipped whole so that brackets inside them do not count.
std::size_t skip_value(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      if (i == std::string_view::npos) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
      ++i;
    } else if (depth == 0 && (c == ',' || is_white_space(c))) {
      return i;
    } else {
      ++i;
    }
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) return i;
  }
  return depth == 0 ? i : std::string_view::npos;
}

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_white_space(s[i])) ++i;
  return i;
}

// The writer's escapes: \" \\ \b \f \n \r \t, and \u00xx (lower-case hex) for the other
// control characters. Returns the index just past the closing quote, or npos when the string
// holds any other escape.
std::size_t compact_string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c != '\\') continue;
    if (++i >= s.size()) return std::string_view::npos;
    switch (s[i]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        continue;
      case 'u': {
        if (i + 4 >= s.size() || s[i + 1] != '0' || s[i + 2] != '0') return std::string_view::npos;
        const char hi = s[i + 3];
        const char lo = s[i + 4];
        const bool lo_hex = (lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f');
        if ((hi != '0' && hi != '1') || !lo_hex) return std::string_view::npos;
        const int code = (hi - '0') * 16 + (lo <= '9' ? lo - '0' : lo - 'a' + 10);
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') {
          return std::string_view::npos;
        }
        i += 4;
        continue;
      }
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// True when the digits (no sign) fit: at most `limit`, compared as equal-length digit texts.
bool digits_within(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

using FloatDigits = std::array<char, 64>;

// The shortest text that reads back as the finite `value`, as the library's writer forms it
// ("1.0", "-0.0", "1e+300").
std::string_view shortest_float_text(double value, FloatDigits& digits) {
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

// Index just past the number with a fraction or exponent that opens at s[i] (already checked
// by the reader), when it is written as the shortest text of its value; npos otherwise.
std::size_t compact_float_end(std::string_view s, std::size_t i) {
  std::size_t end = i + 1;
  while (end < s.size() && std::string_view("0123456789+-.eE").find(s[end]) != std::string_view::npos) ++end;
  const std::string_view text = s.substr(i, end - i);
  double value = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  if (read.ec != std::errc{} || read.ptr != text.data() + text.size()) return std::string_view::npos;
  FloatDigits digits{};
  return shortest_float_text(value, digits) == text ? end : std::string_view::npos;
}

// Index just past a number the writer would write the same way: an integer (an unsigned value
// up to 2^64-1, or a negative one down to -2^63, not -0) or a floating-point number in its
// shortest form; npos otherwise.
std::size_t compact_number_end(std::string_view s, std::size_t i) {
  const bool negative = s[i] == '-';
  const std::size_t first = negative ? i + 1 : i;
  std::size_t end = first;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == first) return std::string_view::npos;
  if (end < s.size() && (s[end] == '.' || s[end] == 'e' || s[end] == 'E')) return compact_float_end(s, i);
  const std::string_view digits = s.substr(first, end - first);
  if (negative && digits == "0") return std::string_view::npos;
  if (!digits_within(digits, negative ? "9223372036854775808" : "18446744073709551615")) return std::string_view::npos;
  return end;
}

constexpr std::size_t max_nesting = 128;

// True when `v` (one valid JSON value) is written exactly as the compact writer writes it.
bool is_compact_form(std::string_view v) {
  struct Level {
    bool object = false;
    bool expect_key = false;
    bool has_key = false;
    std::string_view last_key;
  };
  std::array<Level, max_nesting + 1> levels{};
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    switch (c) {
      case '{':
      case '[':
        if (depth == max_nesting) return false;
        levels[++depth] = Level{.object = c == '{', .expect_key = c == '{', .has_key = false, .last_key = {}};
        ++i;
        break;
      case '}':
      case ']':
        if (depth == 0) return false;
        --depth;
        ++i;
        break;
      case ',':
        if (levels[depth].object) levels[depth].expect_key = true;
        ++i;
        break;
      case ':':
        ++i;
        break;
      case '"': {
        const std::size_t end = compact_string_end(v, i);
        if (end == std::string_view::npos) return false;
        Level& level = levels[depth];
        if (depth > 0 && level.object && level.expect_key) {
          const std::string_view key = v.substr(i + 1, end - i - 2);
          // Keys are written in ascending byte order, each once; an escaped key would need
          // decoding to compare, so it is left to the writer.
          if (key.find('\\') != std::string_view::npos) return false;
          if (level.has_key && !(level.last_key < key)) return false;
          level.last_key = key;
          level.has_key = true;
          level.expect_key = false;
        }
        i = end;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (v.substr(i, word.size()) != word) return false;
        i += word.size();
        break;
      }
      default: {
        if (c != '-' && (c < '0' || c > '9')) return false;  // white space, or not JSON
        i = compact_number_end(v, i);
        if (i == std::string_view::npos) return false;
        break;
      }
    }
  }
  return depth == 0;
}

// nlohmann's compact writer for one value, for what is rare and intricate to write alike
// (binary values, ill-formed UTF-8).
void append_with_library_writer(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

template <typename Integer>
void append_digits(std::string& out, Integer value) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), written.ptr);
}

// The shortest text of `value`; "null" for NaN and the infinities, which JSON cannot hold.
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  FloatDigits digits{};
  out += shortest_float_text(value, digits);
}

}  // namespace

void append_integer(std::string& out, std::uint64_t value) { append_digits(out, value); }
void append_integer(std::string& out, std::int64_t value) { append_digits(out, value); }

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    append_with_library_writer(out, Json(std::string(text)));
    return;
  }
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void append_compact(std::string& out, const Json& value) {
  // Written here rather than by the library's writer, which passes every token through a
  // virtual call into a shared adapter allocated per value: this is on every request's path.
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_integer(out, value.get_ref<const Json::number_integer_t&>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get_ref<const Json::number_unsigned_t&>()); return;
    case Json::value_t::string: append_json_string(out, value.get_ref<const Json::string_t&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_compact(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::number_float: append_float(out, value.get_ref<const Json::number_float_t&>()); return;
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  append_with_library_writer(out, value);
}

std::optional<std::string_view> compact_params_text(std::string_view line) {
  std::size_t i = skip_white_space(line, 0);
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  i = skip_white_space(line, i + 1);
  std::optional<std::string_view> params;
  while (i < line.size() && line[i] == '"') {
    const std::size_t key_end = skip_string(line, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(i + 1, key_end - i - 2);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    i = skip_white_space(line, key_end);
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    i = skip_white_space(line, i + 1);
    const std::size_t value_end = skip_value(line, i);
    if (value_end == std::string_view::npos || value_end == i) return std::nullopt;
    // A repeated key keeps its last value, as the reader does.
    if (key == "params") params = line.substr(i, value_end - i);
    i = skip_white_space(line, value_end);
    if (i < line.size() && line[i] == ',') i = skip_white_space(line, i + 1);
  }
  if (!params || !is_compact_form(*params)) return std::nullopt;
  return params;
}

}  // namespace palv::gateway
