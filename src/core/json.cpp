/*
 * Turns JSON text into an nlohmann tree under the caller's strictness options, writes trees back
 * as text, and looks values up by JSON pointer. parse_json settles encoding and byte-order mark
 * first, then runs nlohmann's SAX parser with a DomBuilder as its handler. Parser and builder
 * share one Cursor: the iterator moves it, and the builder reads it to place the errors it finds
 * itself. A handler that returns false stops the parse, after which parse_json completes the
 * recorded error with its line and column.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace palv {
namespace {

using nlohmann::json;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The parser reads through this iterator so that our own checks (duplicate keys, depth) can
// tell how far it has read: nlohmann's SAX interface reports positions only for its errors.
struct Cursor {
  const char* pos;
  const char* end;
};

// Copies share one Cursor through the pointer, so the copy the parser advances also moves the
// position that DomBuilder reads. That allows a single pass only, hence the input iterator tag.
class CursorIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CursorIterator(Cursor* cursor, bool sentinel) : cursor_(cursor), sentinel_(sentinel) {}
  reference operator*() const { return *cursor_->pos; }
  CursorIterator& operator++() {
    ++cursor_->pos;
    return *this;
  }
  CursorIterator operator++(int) {
    CursorIterator old = *this;
    ++cursor_->pos;
    return old;
  }
  // Only ever compared with the end sentinel.
  bool operator==(const CursorIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const CursorIterator& other) const { return !(*this == other); }

 private:
  // The sentinel always counts as being at the end, so comparing a live iterator with it asks
  // whether the cursor has run out.
  bool at_end() const { return sentinel_ || cursor_->pos == cursor_->end; }
  Cursor* cursor_;
  bool sentinel_;
};

// Takes nlohmann's parse-error text apart: drops the "[json.exception...] parse error at
// line L, column C: " head (we give our own position) and the "; last read: '...'" part,
// which quotes the input (that could be a secret of the file being read).
std::string clean_library_message(const std::string& what, const std::string& last_token) {
  std::string msg = what;
  if (msg.rfind("[json.exception.", 0) == 0) {
    const auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  // This test needs the words at position 0, so the bracketed head has to be gone first.
  if (msg.rfind("parse error", 0) == 0) {
    const auto colon = msg.find(": ");
    if (colon != std::string::npos) msg.erase(0, colon + 2);
  }
  // Rebuilt from the token itself, so an apostrophe inside the token cannot end the cut early.
  const std::string quoted = "; last read: '" + last_token + "'";
  if (const auto at = msg.find(quoted); at != std::string::npos) msg.erase(at, quoted.size());
  if (msg.rfind("number overflow", 0) == 0) msg = "number overflow";
  return msg;
}

// Builds the tree in root_ from the parser's events. stack_ holds the open containers, outermost
// first, and slot() finds the place for each new value. For {"a":[1]}, start_object fills root_,
// key() adds "a" as null, start_array turns that member into an array, and 1 is appended to it.
// The pointers in stack_ stay good because an array grows only while it is on top, when none of
// its elements is open.
class DomBuilder {
 public:
  DomBuilder(const JsonReadOptions& options, const Cursor& cursor, const char* begin)
      : options_(options), cursor_(cursor), begin_(begin) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  // Only a number written with a leading minus reaches here, so 0 can only be "-0".
  bool number_integer(json::number_integer_t v) { return v == 0 ? put(-0.0) : put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return put(nullptr); }  // never produced by JSON text

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    auto& members = stack_.back()->get_ref<json::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) {
      if (options_.refuse_duplicate_keys) {
        fail(JsonErrorCode::duplicate_key, fmt::format("duplicate key \"{}\"", it->first), here());
        // fail() stores a fresh error with an empty key, so the key is filled in afterwards.
        error_->key = it->first;
        return false;
      }
      it->second = nullptr;  // the last of the repeated members wins
    }
    member_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // The library counts bytes read, so the last one lies one lower: in [1,] the stray bracket is
    // the fourth byte, position 4, offset 3. The test for 0 prevents wrapping round.
    const std::size_t offset = position == 0 ? 0 : position - 1;
    // Tested first: once the root is complete, whatever the library objects to, even an
    // overflowing number, is text after the value.
    if (root_done_) {
      fail(JsonErrorCode::trailing_text, "unexpected text after the JSON value", offset);
    } else if (ex.id == 406) {
      // The library's message would quote the number, so fixed words replace it.
      fail(JsonErrorCode::number_overflow, "number out of range", offset);
    } else if (std::string_view(ex.what()).find("ill-formed UTF-8") != std::string_view::npos) {
      // The library gives ill-formed UTF-8 the same exception id as plain syntax errors; only the
      // message tells them apart.
      fail(JsonErrorCode::invalid_utf8, "invalid UTF-8 in a string", offset);
    } else {
      fail(JsonErrorCode::syntax, clean_library_message(ex.what(), last_token), offset);
    }
    return false;
  }

  json& root() { return root_; }
  std::optional<JsonError>& error() { return error_; }

 private:
  // Offset of the last byte the parser has read.
  std::size_t here() const {
    // The cursor stands one past the last byte read. In {"a":1,"a":2} the second key ends at byte
    // 9, the cursor is at 10, and the result is 9.
    const auto read = static_cast<std::size_t>(cursor_.pos - begin_);
    return read == 0 ? 0 : read - 1;
  }

  // Line and column stay 0 here; parse_json works them out once the offset counts from the start
  // of the text.
  void fail(JsonErrorCode code, std::string message, std::size_t offset) {
    error_ = JsonError{.code = code,
                       .message = std::move(message),
                       .key = {},
                       .offset = offset,
                       .line = 0,
                       .column = 0};
  }

  // Call it once per value, since each call on an array appends an element. In an object the
  // grammar guarantees that key() has set member_ before the value arrives.
  json* slot() {
    if (stack_.empty()) return &root_;
    json* top = stack_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return member_;
  }

  template <typename V>
  bool put(V&& v) {
    *slot() = std::forward<V>(v);
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  bool open(json::value_t type) {
    // With max_depth 2, the first two brackets of [[[ find sizes 0 and 1 and the third finds 2 and
    // fails. A max_depth of 0 still admits a lone scalar.
    if (stack_.size() >= options_.max_depth) {
      fail(JsonErrorCode::too_deep,
           fmt::format("nesting deeper than {} levels", options_.max_depth), here());
      return false;
    }
    json* s = slot();
    *s = json(type);
    stack_.push_back(s);
    return true;
  }

  bool close() {
    // The parser pairs the brackets, so an end event always finds its container on the stack.
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  const JsonReadOptions& options_;
  const Cursor& cursor_;
  const char* begin_;
  json root_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  bool root_done_ = false;
  std::optional<JsonError> error_;
};

}  // namespace

std::string JsonError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

JsonPosition json_position(std::string_view text, std::size_t offset) noexcept {
  // Without the clamp the column would count bytes past the end of the text.
  if (offset > text.size()) offset = text.size();
  const std::string_view before = text.substr(0, offset);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

Result<json, JsonError> parse_json(std::string_view text, JsonReadOptions options) {
  // text becomes a view of this string after a repair, so it has to live until the last position
  // lookup below.
  std::string repaired;
  if (!options.refuse_invalid_utf8 && !is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  const bool has_bom = text.substr(0, 3) == byte_order_mark;
  if (has_bom && options.refuse_byte_order_mark) {
    return Err(JsonError{.code = JsonErrorCode::byte_order_mark,
                         .message = "the text starts with a byte-order mark",
                         .key = {},
                         .offset = 0,
                         .line = 1,
                         .column = 1});
  }
  const std::size_t skipped = has_bom ? byte_order_mark.size() : 0;
  Cursor cursor{text.data() + skipped, text.data() + text.size()};
  DomBuilder builder(options, cursor, cursor.pos);
  // The parser demands the end of input only when trailing text is refused. The last argument
  // keeps comments from being skipped, so one inside the value is a syntax error.
  const bool ok =
      json::sax_parse(CursorIterator(&cursor, false), CursorIterator(&cursor, true), &builder,
                      json::input_format_t::json, options.refuse_trailing_text, false);
  // Each handler that returns false records an error first, so "not JSON" covers only a failure
  // that came without one.
  if (!ok || builder.error()) {
    JsonError error = builder.error() ? std::move(*builder.error())
                                      : JsonError{.code = JsonErrorCode::syntax,
                                                  .message = "not JSON",
                                                  .key = {},
                                                  .offset = 0,
                                                  .line = 0,
                                                  .column = 0};
    // The builder counted from the byte after the mark. With a mark before [1,] its offset 3
    // becomes 6, which json_position reports as column 7.
    error.offset += skipped;
    const JsonPosition pos = json_position(text, error.offset);
    error.line = pos.line;
    error.column = pos.column;
    return Err(std::move(error));
  }
  // nlohmann's lexer takes a raw NUL byte for the end of the input, so that whatever follows
  // one would pass unread. No JSON text holds a raw NUL (strings must escape it), and one
  // inside the value would have failed above: any NUL left is text after the value.
  if (options.refuse_trailing_text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      const JsonPosition pos = json_position(text, nul);
      return Err(JsonError{.code = JsonErrorCode::trailing_text,
                           .message = "unexpected text after the JSON value",
                           .key = {},
                           .offset = nul,
                           .line = pos.line,
                           .column = pos.column});
    }
  }
  return std::move(builder.root());
}

std::string dump_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json_pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string dump_json_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Walks down one token at a time; the result points into value and is good only as long as value
// is alive and unchanged. An empty pointer names the whole value.
const nlohmann::json* json_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* at = &value;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  // Splitting comes before unescaping, so /a~1b looks up the single member "a/b".
  for (auto raw : split(pointer.substr(1), '/')) {
    std::string token(raw);
    // One pass from left to right, with ++i stepping over the character just written: "~01"
    // becomes "~1" and is not unescaped again into a slash. A ~ without 0 or 1 after it makes the
    // lookup fail.
    for (std::size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i) {
      if (i + 1 >= token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return nullptr;
      token.replace(i, 2, token[i + 1] == '0' ? "~" : "/");
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Nine digits at most fit any unsigned long, so stoul cannot throw. "0" is an index, while
      // "01" and "-" are refused.
      if (token.empty() || token.size() > 9 || token.find_first_not_of("0123456789") != std::string::npos ||
          (token.size() > 1 && token[0] == '0')) {
        return nullptr;
      }
      const std::size_t index = std::stoul(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// Null both when the pointer leads nowhere and when the value there is not a string.
const std::string* text_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* at = json_at(value, pointer);
  return at && at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

}  // namespace palv
