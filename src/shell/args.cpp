/*
 * Checks a command's payload against its declared arguments before the command body reads them.
 * check_args walks the declarations in order and stops at the first fault, handing each value that
 * is present to check_value. That function only judges: values it reads are thrown away, and the
 * command reads them again for itself. The causes it returns are wrapped with the command and key
 * to form the text for the page.
 */
#include "shell/args.hpp"

#include <cstdint>
#include <vector>

#include "shell/app_icon.hpp"
#include "tools/net_machine.hpp"

namespace palv::shell {
namespace {

using fw::detail::json_kind;

// For a rect, [0, 0, 80, 24] and {"x":0,"y":0,"width":80,"height":24} both pass. The array must
// have exactly as many items as there are keys, while extra members of an object are ignored.
Status check_number_fields(const nlohmann::json& v, std::initializer_list<const char*> keys,
                           std::string_view what) {
  // Also a sequence of the values in the fields' order.
  if (v.is_array()) {
    if (v.size() != keys.size()) {
      return err("invalid length " + std::to_string(v.size()) + ", expected " + std::string(what) + " with " +
                 std::to_string(keys.size()) + " elements");
    }
    for (const auto& item : v) {
      if (!item.is_number()) return err("invalid type: " + json_kind(item) + ", expected f64");
    }
    return {};
  }
  if (!v.is_object()) {
    return err("invalid type: " + json_kind(v) + ", expected " + std::string(what));
  }
  for (const char* key : keys) {
    auto it = v.find(key);
    if (it == v.end()) return err(std::string("missing field `") + key + "`");
    if (!it->is_number()) {
      return err("invalid type: " + json_kind(*it) + ", expected f64");
    }
  }
  return {};
}

template <typename T>
Status read_as(const nlohmann::json& v) {
  // Uses the framework's own argument reader, so range and type limits are the reader's and not a
  // second set kept here.
  auto r = fw::detail::ArgReader<T>::read(v);
  if (!r) return err(std::move(r).error());
  return {};
}

}  // namespace

Status check_value(ArgType type, const nlohmann::json& v) {
  switch (type) {
    case ArgType::text: return read_as<std::string>(v);
    case ArgType::boolean: return read_as<bool>(v);
    case ArgType::u16: return read_as<std::uint16_t>(v);
    case ArgType::u64: return read_as<std::uint64_t>(v);
    case ArgType::integer: return read_as<std::uint32_t>(v);
    case ArgType::i32: return read_as<std::int32_t>(v);
    case ArgType::u16_array: return read_as<std::vector<std::uint16_t>>(v);
    case ArgType::any: return {};
    case ArgType::net_machines: {
      if (!v.is_array()) return err("invalid type: " + json_kind(v) + ", expected a sequence");
      for (const auto& item : v) {
        // The first bad item ends the check, and its error is given without the item's position;
        // an empty list passes.
        auto m = tools::read_net_machine(item);
        if (!m) return err(std::move(m).error());
      }
      return {};
    }
    case ArgType::rect: return check_number_fields(v, {"x", "y", "width", "height"}, "struct Rect");
    case ArgType::notification: {
      if (!v.is_object()) {
        return err("invalid type: " + json_kind(v) + ", expected struct NotificationOptions");
      }
      for (const char* key : {"title", "body"}) {
        auto it = v.find(key);
        if (it == v.end()) return err(std::string("missing field `") + key + "`");
        if (!it->is_string()) return err("invalid type: " + json_kind(*it) + ", expected a string");
      }
      // Unlike title and body, sound may be missing or null.
      if (auto it = v.find("sound"); it != v.end() && !it->is_null() && !it->is_string()) {
        return err("invalid type: " + json_kind(*it) + ", expected a string");
      }
      return {};
    }
    case ArgType::app_icon_state: {
      auto s = read_app_icon_state(v);
      if (!s) return err(std::move(s).error());
      return {};
    }
    case ArgType::slack_kind: {
      // A word, or a map of the word to null.
      const bool unit_map = v.is_object() && v.size() == 1 && v.begin()->is_null();
      if (!v.is_string() && !unit_map) {
        return err("invalid type: " + json_kind(v) + ", expected enum SlackTokenKind");
      }
      // Both branches refer to a string held inside v, so no copy is made and the reference stays
      // valid as long as v does.
      const std::string& name = v.is_string() ? v.get_ref<const std::string&>() : v.begin().key();
      if (name != "user" && name != "bot") {
        return err("unknown variant `" + name + "`, expected `user` or `bot`");
      }
      return {};
    }
    case ArgType::channel:
      if (!fw::Channel::parse_reference(v)) {
        return err("invalid type: " + json_kind(v) + ", expected a channel reference");
      }
      return {};
    // Nothing to judge in a JSON value: check_args handles this type before it would get here.
    case ArgType::raw_body: return {};
  }
  return {};
}

Status check_args(const fw::CommandRequest& request, std::span<const ArgSpec> args) {
  for (const auto& spec : args) {
    // Handled first, because for the other types the presence of a byte payload is an error.
    if (spec.type == ArgType::raw_body) {
      // The command reads its own body; the one such command is the voice upload.
      if (!request.has_bytes()) return err("The recording did not arrive");
      continue;
    }
    if (request.has_bytes()) return err(fw::bytes_payload_text(request.command(), spec.key));
    const auto& payload = request.args();
    // Stays null when the payload is not an object, so a required key is then reported as missing.
    const nlohmann::json* value = nullptr;
    if (payload.is_object()) {
      if (auto it = payload.find(spec.key); it != payload.end()) value = &*it;
    }
    // Null counts as "not given" only for an optional key. For a required one it goes on to
    // check_value, which for example refuses it as a notification but accepts it for the type any.
    if (value == nullptr || (spec.optional && value->is_null())) {
      if (spec.optional) continue;
      return err(fw::missing_key_text(request.command(), spec.key));
    }
    if (auto ok = check_value(spec.type, *value); !ok) {
      return err(fw::invalid_arg_text(request.command(), spec.key, ok.error()));
    }
  }
  return {};
}

}  // namespace palv::shell
