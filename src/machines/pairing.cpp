/*
 * Turns pairing strings into checked records and back, in stages that each stop at the first
 * error: trim and strip the prefix, decode the base64, parse the JSON, pick out and type-check the
 * fields. decode_pairing then also reads the endpoint id and the relay URLs. The field pointers
 * passed between the stages point into the parsed JSON, so that value must outlive them. Blanking
 * a token stops after the JSON stage and edits the object, so it takes payloads that
 * decode_pairing would refuse. No call leaves state behind for the next.
 */
#include "machines/pairing.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace palv::machines {

namespace {

using Json = nlohmann::json;

constexpr std::string_view base64_prefix_text = "pairing string is not valid base64url: ";
constexpr std::string_view payload_prefix_text = "bad pairing payload: ";
constexpr std::array<std::string_view, 3> pairing_fields = {"id", "relays", "token"};

// For faults found after the parse, when only a byte offset into the payload is at hand.
std::string at_place(std::string_view sentence, std::string_view text, std::size_t offset) {
  const JsonPosition pos = json_position(text, offset);
  return fmt::format("{}{} at line {} column {}", payload_prefix_text, sentence, pos.line, pos.column);
}

// Offset of the payload's last byte that is not white space: where a reader that has taken
// the whole value stands when it judges the record.
std::size_t end_of_value(std::string_view text) {
  // For `{"id":1}` followed by a space and a newline, end goes from 10 to 8 and the result is 7,
  // the closing brace.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r')) {
    --end;
  }
  // Empty or all-white text gives 0; the subtraction would wrap round on an unsigned zero.
  return end == 0 ? 0 : end - 1;
}

// What a value is, without quoting it (a payload may hold a secret).
std::string kind_of(const Json& value) {
  // A boolean is the one kind whose value is shown. The default case stands for objects, since
  // JSON text yields no binary values.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

Result<std::string> decode_body(std::string_view body) {
  auto bytes = base64_decode(body, base64_url_safe_no_pad);
  if (!bytes) return err(std::string(base64_prefix_text) + bytes.error().text());
  return std::string(bytes->begin(), bytes->end());
}

// The payload as one JSON value. Duplicates of the record's own fields are refused; other
// keys are ignored whatever they hold, repeated ones too.
Result<Json> read_payload(std::string_view payload) {
  auto parsed = parse_json(payload);
  // Only a repeated key gets a second parse; any other error of the strict parse falls through to
  // the message below.
  if (!parsed && parsed.error().code == JsonErrorCode::duplicate_key) {
    const JsonError& e = parsed.error();
    for (std::string_view field : pairing_fields) {
      if (e.key == field) {
        return err(fmt::format("{}duplicate field `{}` at line {} column {}", payload_prefix_text, field,
                               e.line, e.column));
      }
    }
    parsed = parse_json(payload, {.refuse_duplicate_keys = false});
  }
  if (!parsed) return err(std::string(payload_prefix_text) + parsed.error().text());
  return std::move(parsed).value();
}

// Borrowed pointers into the parsed root; a null pointer means the key or array place is absent,
// while a JSON null is a real value here.
struct PayloadFields {
  const Json* id = nullptr;
  const Json* relays = nullptr;
  const Json* token = nullptr;  // absent: none
};

// The record read from the object or from the array form [id, relays, token?].
Result<PayloadFields> payload_fields(const Json& root, std::string_view payload) {
  const std::size_t at = end_of_value(payload);
  PayloadFields fields;
  if (root.is_object()) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (it.key() == "id") fields.id = &it.value();
      if (it.key() == "relays") fields.relays = &it.value();
      if (it.key() == "token") fields.token = &it.value();
    }
    // id is judged before relays, so `{}` is reported as missing `id`.
    if (!fields.id) return err(at_place("missing field `id`", payload, at));
    if (!fields.relays) return err(at_place("missing field `relays`", payload, at));
  } else if (root.is_array()) {
    // Two values are enough: [id, relays] is a pairing without a token, and its token pointer
    // stays null.
    if (root.size() < 2) {
      return err(at_place(fmt::format("invalid length {}, expected struct Pairing with 3 elements", root.size()),
                          payload, at));
    }
    if (root.size() > 3) return err(at_place("trailing elements in the array", payload, at));
    fields.id = &root[0];
    fields.relays = &root[1];
    if (root.size() == 3) fields.token = &root[2];
  } else {
    return err(at_place("invalid type: " + kind_of(root) + ", expected struct Pairing", payload, at));
  }
  // Both forms meet here with id and relays set, so the two pointers can be dereferenced from here
  // on.
  if (!fields.id->is_string()) {
    return err(at_place("invalid type: " + kind_of(*fields.id) + ", expected a string", payload, at));
  }
  if (!fields.relays->is_array()) {
    return err(at_place("invalid type: " + kind_of(*fields.relays) + ", expected a sequence", payload, at));
  }
  // Every element is checked here because decode_pairing takes each one with get_ref, which throws
  // on a value that is not a string.
  for (const Json& relay : *fields.relays) {
    if (!relay.is_string()) {
      return err(at_place("invalid type: " + kind_of(relay) + ", expected a string", payload, at));
    }
  }
  // A null token passes and later counts as no token; any other non-string is an error.
  if (fields.token && !fields.token->is_string() && !fields.token->is_null()) {
    return err(at_place("invalid type: " + kind_of(*fields.token) + ", expected a string", payload, at));
  }
  return fields;
}

}  // namespace

// The payload string and the root stay in locals to the end, since the fields point into the root.
// The error for a bad relay quotes that relay's text only, which keeps the token out of it.
Result<DecodedPairing> decode_pairing(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!trimmed.starts_with(pairing_prefix)) return err("pairing string must start with palvenorp2p1:");
  auto payload = decode_body(trimmed.substr(pairing_prefix.size()));
  if (!payload) return err(payload.error());
  auto root = read_payload(*payload);
  if (!root) return err(root.error());
  auto fields = payload_fields(*root, *payload);
  if (!fields) return err(fields.error());

  auto id = read_endpoint_id(fields->id->get_ref<const std::string&>());
  if (!id) return err("bad endpoint id: " + id.error());
  DecodedPairing out{.relays = {}, .token = std::nullopt, .endpoint_id = *id};
  for (const Json& relay : *fields->relays) {
    const auto& relay_text = relay.get_ref<const std::string&>();
    auto url = Url::parse(relay_text);
    if (!url) return err("bad relay url `" + relay_text + "`: Failed to parse relay URL");
    out.relays.push_back(std::move(url).value());
  }
  // An empty `relays` array passes the shape checks and is refused only here, which gives
  // DecodedPairing its never-empty list.
  if (out.relays.empty()) return err("pairing has no relay urls");
  // The empty string that blank_pairing_token writes ends up as no token, the same as null or a
  // missing key.
  if (fields->token && fields->token->is_string() && !fields->token->get_ref<const std::string&>().empty()) {
    out.token = fields->token->get<std::string>();
  }
  return out;
}

// The ordered JSON keeps id before relays in the text. The list is not checked: with no relays the
// result is a string that decode_pairing refuses.
std::string encode_pairing_string(const EndpointId& id, const std::vector<Url>& relays) {
  nlohmann::ordered_json payload;
  payload["id"] = id.text();
  payload["relays"] = nlohmann::ordered_json::array();
  for (const Url& relay : relays) payload["relays"].push_back(relay.href());
  return std::string(pairing_prefix) + base64_encode(dump_json(payload), base64_url_safe_no_pad);
}

// The full decode comes first as the check. DecodedPairing holds the parsed id and not its
// spelling, so the payload is then read a second time to get the text as written.
Result<std::string> pairing_host_id(std::string_view text) {
  if (auto decoded = decode_pairing(text); !decoded) return err(decoded.error());
  std::string_view rest = trim_white_space(text);
  while (rest.starts_with(pairing_prefix)) rest.remove_prefix(pairing_prefix.size());
  auto payload = decode_body(rest);
  if (!payload) return err(payload.error());
  auto root = read_payload(*payload);
  if (!root) return err(root.error());
  auto fields = payload_fields(*root, *payload);
  if (!fields) return err(fields.error());
  return "p2p:" + fields->id->get<std::string>();
}

Result<std::string> blank_pairing_token(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!trimmed.starts_with(pairing_prefix)) return err("not a pairing string");
  auto payload = decode_body(trimmed.substr(pairing_prefix.size()));
  if (!payload) return err(payload.error());
  // Read as decoding reads it: whatever decodes can have its token blanked.
  auto parsed = read_payload(*payload);
  if (!parsed) return err(parsed.error());
  Json value = std::move(parsed).value();
  // A payload of plain `null` is taken as an empty object and comes out as `{"token":""}`.
  if (value.is_null()) value = Json::object();
  if (!value.is_object()) return err(std::string(payload_prefix_text) + "the payload is not a JSON object");
  // The token is set by key, which is why an object is required above. This adds the member when
  // it was absent: `{"token":"t","id":"a"}` becomes `{"id":"a","token":""}`.
  value["token"] = "";
  return std::string(pairing_prefix) + base64_encode(dump_json(value), base64_url_safe_no_pad);
}

}  // namespace palv::machines
