#pragma once
// Frames of the gateway protocol: one compact JSON object per line in each direction.
// Builders for the frames the client writes, the classifier for lines it reads, and the texts
// of a refused auth. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace palv::gateway {

using Json = nlohmann::json;  // std::map-backed: objects serialise with keys in ascending order

// The protocol version the client speaks and requires back from hello.
inline constexpr std::uint64_t protocol_version = 1;
// The client's own version, sent as hello's client_version and used as the rating fallback.
inline constexpr std::string_view client_version = "0.1.1";

// Codes the client interprets in failure replies.
inline constexpr std::int64_t code_method_not_found = -32601;
inline constexpr std::int64_t code_account_not_admitted = -32002;
inline constexpr std::int64_t code_account_check_failed = -32003;

// Compact JSON of `value`, keys ascending, non-ASCII as is. Invalid UTF-8 in strings is
// replaced by U+FFFD so that encoding never throws.
std::string to_compact(const Json& value);

// {"id":id,"method":method,"params":params} followed by "\n".
std::string request_frame_line(std::uint64_t id, std::string_view method, const Json& params);
// The hello request (also the health ping), followed by "\n".
std::string hello_frame_line(std::uint64_t id);
// The auth request object: with a token, {"token":T}; without, account mode {"account":true}.
Json auth_frame(std::uint64_t id, const std::optional<std::string>& token);

// A failure reply's code and message: code when an integer within int64, else -1; message when
// a string, else "unknown error". Any `error` value is accepted (null, text, object).
struct RpcFailure {
  std::int64_t code = -1;
  std::string message;
};
RpcFailure rpc_failure_of(const Json& error);

struct Notification {
  std::string method;
  Json params;  // null when absent
};

// The value when it is a non-negative integer, whether it was read from text (unsigned) or
// built in C++ from a signed integer; none for a negative, fractional or other value.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// The id of an object when it is a non-negative integer (not fractional, not text).
std::optional<std::uint64_t> frame_id(const Json& object);
// An object's member `key` when it is a string / a non-negative integer; none otherwise (also
// when `object` is no object).
std::optional<std::string> string_member(const Json& object, const char* key);
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key);

// Refused auth: (text, retry) from the reply's "error" member and whether the frame was in
// account mode.
std::pair<std::string, bool> auth_error_text(const Json& error, bool account_mode);

// Methods that pass a gateway blocked by version skew (exact comparison).
bool allowed_while_blocked(std::string_view method);

}  // namespace palv::gateway
