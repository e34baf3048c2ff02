/*
 * Reads machine and account records out of JSON into typed values, giving the first mismatch as an
 * error text. A record may come as an object or as a positional array; record_slots brings both to
 * one array of pointers indexed by the declared keys, and small readers then check each slot's
 * type. The order of a key array is therefore part of the format. Reply text goes first through
 * parse_declared_json, which parses it leniently and then scans it again for repeated declared
 * keys. The slots point into the parsed JSON, which must outlive them.
 */
#include "machines/records.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <limits>
#include <optional>

#include "core/json.hpp"
#include "framework/json_kind.hpp"

namespace palv::machines {

namespace {

using Json = nlohmann::json;
using fw::detail::json_kind;

// The values of a record's declared fields, by position; nullptr where the key is absent.
template <std::size_t N>
using Slots = std::array<const Json*, N>;

// Fills the slots from an object (declared keys only) or from an array of at most N values
// and at least `required` of them.
template <std::size_t N>
Result<Slots<N>> record_slots(const Json& value, const std::array<std::string_view, N>& keys,
                              std::size_t required, std::string_view what) {
  // Starts as all nullptr. An object is not checked for completeness here: `required` limits only
  // the array form, and the callers must test the slots they need.
  Slots<N> slots{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(keys[i]);
      if (it != value.end()) slots[i] = &*it;
    }
    return slots;
  }
  if (value.is_array()) {
    // With 5 keys and 1 required, `["a"]` passes and leaves slots 1 to 4 null, `[]` fails here,
    // and 6 values fail at the next check.
    if (value.size() < required) {
      return err("invalid length " + std::to_string(value.size()) + ", expected " + std::string(what) +
                 " with " + std::to_string(required) + (required == 1 ? " element" : " elements"));
    }
    if (value.size() > N) {
      return err("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
    return slots;
  }
  return err("invalid type: " + json_kind(value) + ", expected " + std::string(what));
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// A null pointer means the key is absent and gives the missing-field error; a JSON null is present
// and fails as a wrong type.
Result<std::string> read_text(const Json* value, std::string_view key) {
  if (!value) return err(missing(key));
  if (!value->is_string()) return err("invalid type: " + json_kind(*value) + ", expected a string");
  return value->get<std::string>();
}

// An absent key and a JSON null both mean none here, unlike in read_text.
Result<std::optional<std::string>> read_optional_text(const Json* value) {
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return err("invalid type: " + json_kind(*value) + ", expected a string");
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::vector<std::string>> read_texts(const Json& value) {
  if (!value.is_array()) return err("invalid type: " + json_kind(value) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) return err("invalid type: " + json_kind(item) + ", expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return err("invalid type: " + json_kind(value) + ", expected a boolean");
  return value.get<bool>();
}

// A whole number written without fraction or exponent, within 64 signed bits. The reader
// gives "-0" alone a signed zero ("0" is unsigned); it is refused, since the site's own
// readers take "-0" for a floating-point value, not a whole number.
Result<std::optional<std::int64_t>> read_optional_i64(const Json* value) {
  if (!value || value->is_null()) return std::optional<std::int64_t>{};
  // Must come before the signed check, since is_number_integer is true for unsigned values too:
  // there a plain 0 would be refused as `-0`, and a value above the signed range would wrap.
  // 9223372036854775807 passes and 9223372036854775808 is refused.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return err("invalid value: integer `" + value->dump() + "`, expected i64");
    }
    return std::optional<std::int64_t>(value->get<std::int64_t>());
  }
  // Only negative numbers and `-0` get this far, so a zero here can only have been written as
  // `-0`.
  if (value->is_number_integer()) {
    if (value->get<std::int64_t>() == 0) return err("invalid value: integer `-0`, expected i64");
    return std::optional<std::int64_t>(value->get<std::int64_t>());
  }
  // `1.0` and `1e3` end here, as do whole numbers too large for 64 bits, which the JSON library
  // holds as floating point.
  return err("invalid type: " + json_kind(*value) + ", expected i64");
}

// All or nothing: the first item that fails ends the read with its error, and the items read
// before it are dropped.
template <typename T, typename F>
Result<std::vector<T>> read_list(const Json& list, F read_one) {
  if (!list.is_array()) return err("invalid type: " + json_kind(list) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(list.size());
  for (const Json& item : list) {
    auto one = read_one(item);
    if (!one) return err(std::move(one).error());
    out.push_back(std::move(one).value());
  }
  return out;
}

// The position of each key is its slot number in read_wire_machine and its place in the array
// form, so a new key can only go at the end.
constexpr std::array<std::string_view, 5> wire_machine_keys{"id", "label", "relays", "online", "last_seen_at_ms"};
constexpr std::array<std::string_view, 1> wire_reply_keys{"machines"};

// Only the id is required. The other members keep the defaults of WireMachine when their slots are
// empty.
Result<WireMachine> read_wire_machine(const Json& value) {
  const auto& keys = wire_machine_keys;
  auto slots = record_slots(value, keys, 1, "struct WireMachine");
  if (!slots) return err(std::move(slots).error());
  const auto& s = slots.value();
  WireMachine machine;
  auto id = read_text(s[0], "id");
  if (!id) return err(std::move(id).error());
  machine.id = std::move(id).value();
  auto label = read_optional_text(s[1]);
  if (!label) return err(std::move(label).error());
  machine.label = std::move(label).value();
  // Only an absent key keeps the default. `{"id":"a","relays":null}` fails as a wrong type, while
  // a null label is accepted; online below follows the same rule as relays.
  if (s[2]) {
    auto relays = read_texts(*s[2]);
    if (!relays) return err(std::move(relays).error());
    machine.relays = std::move(relays).value();
  }
  if (s[3]) {
    auto online = read_bool(*s[3]);
    if (!online) return err(std::move(online).error());
    machine.online = online.value();
  }
  auto seen = read_optional_i64(s[4]);
  if (!seen) return err(std::move(seen).error());
  machine.last_seen_at_ms = seen.value();
  return machine;
}

// Finds the first declared key repeated where the records read it: among the envelope's own
// keys, and among a record's keys in each object directly inside the envelope's list. Values
// the records skip (under keys they do not declare, or deeper) are not looked into.
class DeclaredDuplicates : public nlohmann::json_sax<Json> {
 public:
  // Keeps a reference to the shape, which must outlive the scan. The list's position is its key's
  // index among the envelope keys: 0 for wire_reply_keys, so in `[[...]]` the first inner array is
  // the list.
  explicit DeclaredDuplicates(const DeclaredShape& shape) : shape_(shape) {
    list_position_ = static_cast<std::size_t>(
        std::find(shape.envelope_keys.begin(), shape.envelope_keys.end(), shape.list_key) -
        shape.envelope_keys.begin());
  }
  // The repeated key; it stays empty when the scan reaches the end without one.
  std::optional<std::string> found;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // A key is only reported inside an open object, so there is a frame to look at.
    Frame& frame = frames_.back();
    const std::span<const std::string_view> declared = frame.role == Role::envelope ? shape_.envelope_keys
                                                       : frame.role == Role::record ? shape_.record_keys
                                                                                    : std::span<const std::string_view>{};
    // Set for every key, declared or not, so that a value never takes over the role left by the
    // key before it.
    frame.next = frame.role == Role::envelope && k == shape_.list_key ? Role::list : Role::skipped;
    // Undeclared keys are not remembered, so they may repeat freely.
    if (std::find(declared.begin(), declared.end(), std::string_view(k)) == declared.end()) return true;
    // Returning false stops the scan at the first repeat. In `{"machines":[{"id":"a","id":"b"}]}`
    // the frames are envelope, list and record, and the second `id` is found in the record's own
    // set; an `id` in the next record starts with a fresh set.
    if (!frame.seen.insert(k).second) {
      found = k;
      return false;
    }
    return true;
  }
  // Ends the scan without a report, because syntax errors are already reported from the parse that
  // runs before it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Role { envelope, list, record, skipped };
  // One frame for each container still open, the innermost last.
  struct Frame {
    Role role;
    bool is_object;
    std::size_t values = 0;       // in an array: how many came before
    Role next = Role::skipped;    // in an object: the role of the value after the last key
    std::set<std::string, std::less<>> seen{};
  };

  // The role of the value that starts now, from where it stands.
  Role role_of_next_value() const {
    // Nothing is open yet, so this is the outermost value.
    if (frames_.empty()) return Role::envelope;
    const Frame& parent = frames_.back();
    if (parent.is_object) return parent.next;
    // The envelope's positional form holds the list at the list key's place.
    if (parent.role == Role::envelope) return parent.values == list_position_ ? Role::list : Role::skipped;
    // Only values directly inside the list are records; whatever lies deeper in a record is
    // skipped.
    return parent.role == Role::list ? Role::record : Role::skipped;
  }
  void count_value() {
    // Counted for arrays only; in an object the key decides the role.
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().values;
  }
  bool scalar() {
    count_value();
    return true;
  }
  bool open(bool is_object) {
    // The role must be taken before counting. For the inner array of `[[...]]` the count is still
    // 0, which matches the list's position; counted first, it would be 1 and the list would be
    // skipped. Counting also has to precede the push, since it belongs to the parent.
    const Role role = role_of_next_value();
    count_value();
    frames_.push_back(Frame{role, is_object});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  const DeclaredShape& shape_;
  std::size_t list_position_;
  std::vector<Frame> frames_;
};

}  // namespace

Result<Json> parse_declared_json(std::string_view text, const DeclaredShape& shape) {
  // Repeats are let through here because those under undeclared keys are allowed; the scan below
  // refuses the others.
  auto parsed = parse_json(text, {.refuse_duplicate_keys = false});
  if (!parsed) return err(parsed.error().text());
  DeclaredDuplicates scan(shape);
  (void)Json::sax_parse(text, &scan);
  if (scan.found) return err("duplicate key \"" + *scan.found + "\"");
  return std::move(parsed).value();
}

Result<std::vector<WireMachine>> read_wire_machines(const Json& list) {
  return read_list<WireMachine>(list, read_wire_machine);
}

// Accepts `{"machines":[...]}` and the positional `[[...]]`. Other keys of the reply are ignored.
Result<std::vector<WireMachine>> parse_wire_machines(std::string_view body) {
  auto parsed = parse_declared_json(body, {wire_reply_keys, "machines", wire_machine_keys});
  if (!parsed) return err(std::move(parsed).error());
  static constexpr std::array<std::string_view, 1> keys{"machines"};
  auto slots = record_slots(parsed.value(), keys, 1, "struct WireMachines");
  if (!slots) return err(std::move(slots).error());
  // Only the object form can get here with an empty slot, since an array without a value has
  // failed above.
  if (!slots.value()[0]) return err(missing("machines"));
  return read_wire_machines(*slots.value()[0]);
}

// As an object, the record may leave out the last-seen time but none of the other five fields. As
// an array it needs at least six values, so an unknown time has to be written as null.
Result<AccountMachine> read_account_machine(const Json& value) {
  const auto& keys = account_machine_keys;
  auto slots = record_slots(value, keys, 6, "struct AccountMachine");
  if (!slots) return err(std::move(slots).error());
  const auto& s = slots.value();
  AccountMachine machine;
  // Relies on the first three keys being in the order of the members chosen below; a different
  // order would swap the texts without an error.
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = read_text(s[i], keys[i]);
    if (!text) return err(std::move(text).error());
    std::string* field = i == 0 ? &machine.id : i == 1 ? &machine.host_id : &machine.label;
    *field = std::move(text).value();
  }
  if (!s[3]) return err(missing("relays"));
  auto relays = read_texts(*s[3]);
  if (!relays) return err(std::move(relays).error());
  machine.relays = std::move(relays).value();
  if (!s[4]) return err(missing("online"));
  auto online = read_bool(*s[4]);
  if (!online) return err(std::move(online).error());
  machine.online = online.value();
  auto seen = read_optional_i64(s[5]);
  if (!seen) return err(std::move(seen).error());
  machine.last_seen_at_ms = seen.value();
  return machine;
}

Result<std::vector<AccountMachine>> read_account_machines(const Json& list) {
  return read_list<AccountMachine>(list, read_account_machine);
}

// Keeps just the ids, in list order and with duplicates. `[{"id":"u1","name":"x"},["u2"]]` gives
// u1 and u2.
Result<std::vector<std::string>> read_gateway_account_users(const Json& list) {
  return read_list<std::string>(list, [](const Json& value) -> Result<std::string> {
    static constexpr std::array<std::string_view, 1> keys{"id"};
    auto slots = record_slots(value, keys, 1, "struct GatewayAccountUser");
    if (!slots) return err(std::move(slots).error());
    return read_text(slots.value()[0], "id");
  });
}

Result<CollabPairing> read_collab_pairing(const Json& value) {
  static constexpr std::array<std::string_view, 3> keys{"machine", "machine_name", "pairing"};
  auto slots = record_slots(value, keys, 3, "struct Pairing");
  if (!slots) return err(std::move(slots).error());
  CollabPairing pairing;
  // Must stand in the same order as keys, since one index picks both the slot and the member it
  // fills.
  std::string* fields[] = {&pairing.machine, &pairing.machine_name, &pairing.pairing};
  // All three texts are required, and the pairing text is taken as it is, without being decoded
  // here.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto text = read_text(slots.value()[i], keys[i]);
    if (!text) return err(std::move(text).error());
    *fields[i] = std::move(text).value();
  }
  return pairing;
}

}  // namespace palv::machines
