#pragma once
// The readers of the machine records that come from outside this process: the site's machine
// list, the machines of the cache file, the account users a gateway reports and a gateway's
// collaboration pairing data. A record is a
// JSON object read by its declared keys (others skipped) or an array of its values in declared
// order; one bad element refuses the whole list. A declared key repeated in the envelope or in
// a record refuses the text it is read from (parse_declared_json). Pure; any thread.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "machines/account_machines.hpp"

namespace palv::machines {

// Where keys are declared in a text of records: the envelope's keys, and the keys of each record
// of the envelope's list under `list_key` (in the positional envelope, at that key's place).
struct DeclaredShape {
  std::span<const std::string_view> envelope_keys;
  std::string_view list_key;
  std::span<const std::string_view> record_keys;
};
// The keys of an AccountMachine record, in declared order.
inline constexpr std::array<std::string_view, 6> account_machine_keys{"id",     "host_id", "label",
                                                                      "relays", "online",  "last_seen_at_ms"};

// JSON text read as strictly as any text from outside, except that only a declared key given
// twice in the envelope or in one record refuses the text; any other repeated key, and every
// key inside a value the records skip, may repeat (the last one counts).
Result<nlohmann::json> parse_declared_json(std::string_view text, const DeclaredShape& shape);

// The array of the site's machines (`id` required; `relays` absent: empty; `online` absent:
// false; `label` and `last_seen_at_ms` null or absent: none).
Result<std::vector<WireMachine>> read_wire_machines(const nlohmann::json& list);
// The body of a successful GET /api/machines: an object whose `machines` is that array.
Result<std::vector<WireMachine>> parse_wire_machines(std::string_view body);

// The cache's machines: every key but `last_seen_at_ms` required; positional form of six.
Result<AccountMachine> read_account_machine(const nlohmann::json& value);
Result<std::vector<AccountMachine>> read_account_machines(const nlohmann::json& list);

// The `users` of a gateway's account.status answer, as their ids. The error texts are shown
// to the user inside "bad account.status answer: ...", so they are fixed:
// "invalid type: <found>, expected a sequence", "... expected struct GatewayAccountUser",
// "missing field `id`", "... expected a string", "invalid length 0, expected struct
// GatewayAccountUser with 1 element", "invalid length N, expected fewer elements in array".
Result<std::vector<std::string>> read_gateway_account_users(const nlohmann::json& list);

// A machine's pairing data as its gateway's collab.pairing answers it.
struct CollabPairing {
  std::string machine;
  std::string machine_name;
  std::string pairing;
};
// All three members required, each a string (positional form of exactly three). The error
// texts are shown inside "bad collab.pairing answer: ...": "missing field `machine_name`",
// "invalid type: ..., expected struct Pairing", "... expected a string", "invalid length N,
// expected struct Pairing with 3 elements".
Result<CollabPairing> read_collab_pairing(const nlohmann::json& value);

}  // namespace palv::machines
