#pragma once
// Pairing strings: "palvenorp2p1:" and the unpadded URL-safe base64 of a JSON payload
// {"id": endpoint id, "relays": [relay URL, ...], "token": pairing token or null}, the one
// line `gw p2p` prints on a machine so that the client can reach its gateway over the relay.
// Pure functions of their input; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/url.hpp"
#include "machines/endpoint_id.hpp"

namespace palv::machines {

inline constexpr std::string_view pairing_prefix = "palvenorp2p1:";

struct DecodedPairing {
  std::vector<Url> relays;           // payload order, duplicates kept; never empty
  std::optional<std::string> token;  // none for null, a missing key and ""
  EndpointId endpoint_id;
};

// White space around the string is ignored. The error is one sentence for the user:
// "pairing string must start with palvenorp2p1:", "pairing string is not valid base64url: ...",
// "bad pairing payload: ... at line L column C", "bad endpoint id: ...",
// "bad relay url `...`: Failed to parse relay URL", "pairing has no relay urls". It never
// holds the token.
Result<DecodedPairing> decode_pairing(std::string_view text);

// A string without a token for a machine known by its endpoint id and relays.
std::string encode_pairing_string(const EndpointId& id, const std::vector<Url>& relays);

// "p2p:" and the payload's `id` exactly as written, for a string decode_pairing accepts.
Result<std::string> pairing_host_id(std::string_view text);

// The string with its payload's `token` set to "" (other members kept; written compact with
// sorted keys), so that another machine learns this one's id and relays but not its token.
// Errors: "not a pairing string", "pairing string is not valid base64url: ...",
// "bad pairing payload: ...".
Result<std::string> blank_pairing_token(std::string_view text);

}  // namespace palv::machines
