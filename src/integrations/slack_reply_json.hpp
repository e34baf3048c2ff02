#pragma once
// The JSON text of a Slack reply. Slack's replies are read as plain JSON values whose member
// names may repeat (the last one counts), so one repeated name no longer refuses a whole reply;
// Slack's small records (a message, its profiles, its files) refuse a key of their own given
// twice, so that only the record holding it is left out. For that, an object in which names
// repeated carries them under one extra member that no record reads.

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace palv::integrations {

// The extra member: the array of the names that repeated in that object (each once).
inline constexpr std::string_view slack_repeated_keys_member{"\0repeated keys", 14};

// As strict as any outside text (UTF-8, no byte-order mark, nothing after the value), but names
// may repeat. Any thread; no state.
Result<nlohmann::json, JsonError> read_slack_reply_json(std::string_view text);

// Whether one of `keys` was given more than once in `object` (as read above).
bool has_repeated_key(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

}  // namespace palv::integrations
