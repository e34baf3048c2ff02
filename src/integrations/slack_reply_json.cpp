/*
 * Parses JSON text and marks the objects in which a member name was repeated. The text is gone
 * through twice: parse_json builds the value, in which repeats can no longer be seen, and a SAX
 * pass through RepeatedKeys then collects the places and names. read_slack_reply_json writes these
 * into the value as an extra member, and has_repeated_key looks them up there.
 */
#include "integrations/slack_reply_json.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace palv::integrations {
namespace {

using Json = nlohmann::json;

// Finds every object in which a name repeats: its JSON pointer and the names.
class RepeatedKeys : public nlohmann::json_sax<Json> {
 public:
  struct Found {
    std::string pointer;
    std::set<std::string> keys;
  };
  std::vector<Found> found;

  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t) override { return value_done(); }
  bool number_unsigned(number_unsigned_t) override { return value_done(); }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t&) override { return value_done(); }
  bool binary(binary_t&) override { return value_done(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    Frame& frame = frames_.back();
    if (!frame.seen.insert(k).second) {
      frame.repeated.insert(k);
      // Marks from the earlier value would otherwise land on the later one: in
      // {"a":{"x":1,"x":2},"a":{"x":3}} the mark at /a has to go, and only the root is marked, for
      // "a".
      forget_within(frame.pointer + "/" + escaped(k));  // the value it replaces, and its marks
    }
    frame.key = k;
    return true;
  }
  bool end_object() override {
    Frame& frame = frames_.back();
    // Recorded before pop_back, which destroys `frame`.
    if (!frame.repeated.empty()) found.push_back({frame.pointer, std::move(frame.repeated)});
    frames_.pop_back();
    return value_done();
  }
  bool end_array() override {
    frames_.pop_back();
    return value_done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool is_object;
    std::string pointer;
    std::size_t index = 0;  // in an array: the place of the next value
    std::string key{};      // in an object: the name of the next value
    std::set<std::string> seen{};
    std::set<std::string> repeated{};
  };
  // JSON pointer escaping: "a/b" becomes "a~1b", since a bare slash would read as one more level.
  static std::string escaped(std::string_view token) {
    std::string out;
    for (const char c : token) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out.push_back(c);
    }
    return out;
  }
  // Gives the new container its pointer from the parent's current place, such as "/messages/1" for
  // the second element of that array; the root's is empty. `parent` must not be used after the
  // push, which may move the frames.
  bool open(bool is_object) {
    std::string pointer;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      pointer = parent.pointer + "/" + (parent.is_object ? escaped(parent.key) : std::to_string(parent.index));
    }
    frames_.push_back(Frame{is_object, std::move(pointer)});
    return true;
  }
  void forget_within(const std::string& pointer) {
    std::erase_if(found, [&](const Found& f) {
      // Testing for the slash keeps siblings apart: "/a" takes "/a/b" with it but not "/ab".
      return f.pointer == pointer || (f.pointer.starts_with(pointer) && f.pointer[pointer.size()] == '/');
    });
  }
  // Containers call this after popping their own frame, so the index that advances is that of the
  // array around them.
  bool value_done() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
    return true;
  }
  std::vector<Frame> frames_;
};

}  // namespace

Result<Json, JsonError> read_slack_reply_json(std::string_view text) {
  auto parsed = parse_json(text, {.refuse_duplicate_keys = false});
  if (!parsed) return parsed;
  Json value = std::move(parsed).value();
  // The scan runs only on text that parse_json has already accepted.
  RepeatedKeys scan;
  (void)Json::sax_parse(text, &scan);
  for (auto& [pointer, keys] : scan.found) {
    const Json::json_pointer at(pointer);
    if (!value.contains(at) || !value.at(at).is_object()) continue;
    value.at(at)[std::string(slack_repeated_keys_member)] = Json(std::vector<std::string>(keys.begin(), keys.end()));
  }
  return value;
}

bool has_repeated_key(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return false;
  // The name begins with a NUL byte, so it is built from the string_view with its length; a C
  // string would end at once.
  const auto it = object.find(std::string(slack_repeated_keys_member));
  if (it == object.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& repeated) {
    return repeated.is_string() &&
           std::find(keys.begin(), keys.end(), repeated.get_ref<const std::string&>()) != keys.end();
  });
}

}  // namespace palv::integrations
