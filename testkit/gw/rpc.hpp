#pragma once
// Replies and errors shared by the stand-in gateway's method handlers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace palv::testkit::gw {

using nlohmann::json;

// Error codes this gateway answers with. The client treats -32601, -32602 and -32001
// (session.events only) specially; every other code reaches the page as its message.
inline constexpr int code_method_not_found = -32601;
inline constexpr int code_invalid_params = -32602;
inline constexpr int code_history_unavailable = -32001;
inline constexpr int code_failed = -32000;   // the request was understood and did not succeed
inline constexpr int code_not_found = -32004;  // the session, job, worktree ... does not exist

inline json rpc_error(int code, std::string message) {
  return json{{"code", code}, {"message", std::move(message)}};
}

// Thrown by a handler to answer with an error object.
struct Failure {
  json error;
};

inline Failure failure(int code, std::string message) {
  return Failure{rpc_error(code, std::move(message))};
}
inline Failure invalid_params(const std::string& what) {
  return failure(code_invalid_params, "invalid params: " + what);
}

// Compact JSON text; invalid UTF-8 inside strings is replaced rather than thrown on.
inline std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Merges `patch` into `target`: members whose patch value is null are removed.
inline void merge_members(json& target, const json& patch) {
  if (!target.is_object() || !patch.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null()) {
      target.erase(it.key());
    } else {
      target[it.key()] = *it;
    }
  }
}

// ASCII lower case, for case-insensitive matching of names and queries.
std::string lower_text(std::string text);

// Milliseconds since the Unix epoch.
std::uint64_t now_ms();

}  // namespace palv::testkit::gw
