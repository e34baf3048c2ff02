/*
 * Builds the frames sent to a gateway and reads members out of the JSON it answers with. Requests
 * and the hello are written straight as text ending in a newline, while the auth frame is returned
 * as a Json value that still has to be serialized. The readers check shape and type first, so a
 * missing or mistyped member gives an empty optional or a default. Integers pass through two
 * converters, one signed and one non-negative, that refuse what does not fit.
 */
#include "gateway/frames.hpp"

#include <array>
#include <limits>

#include "gateway/json_text.hpp"

namespace palv::gateway {
namespace {

// The unsigned test must come first, since is_number_integer() is also true for unsigned values.
// 9223372036854775808, one past the int64 maximum, gives none instead of turning negative.
std::optional<std::int64_t> as_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return {};
}

}  // namespace

std::string to_compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string request_frame_line(std::uint64_t id, std::string_view method, const Json& params) {
  // Members in ascending key order: id, method, params, written straight into the line.
  std::string out = "{\"id\":";
  append_integer(out, id);
  out += ",\"method\":";
  append_json_string(out, method);
  out += ",\"params\":";
  append_compact(out, params);
  out += "}\n";
  return out;
}

// client_version goes in unescaped, so it must hold no quote, backslash or control character.
std::string hello_frame_line(std::uint64_t id) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"method\":\"hello\",\"params\":{\"client_version\":\"";
  out += client_version;
  out += "\",\"protocol\":";
  out += std::to_string(protocol_version);
  out += "}}\n";
  return out;
}

// Only an absent token selects account sign-in; an empty string is still sent as a token.
Json auth_frame(std::uint64_t id, const std::optional<std::string>& token) {
  Json params = Json::object();
  if (token) {
    params["token"] = *token;
  } else {
    params["account"] = true;
  }
  return Json{{"id", id}, {"method", "auth"}, {"params", std::move(params)}};
}

// Code and message fall back separately: {"code":5} gives 5 with "unknown error", and a code that
// is fractional or too large leaves -1.
RpcFailure rpc_failure_of(const Json& error) {
  RpcFailure f{-1, "unknown error"};
  if (!error.is_object()) return f;
  if (auto it = error.find("code"); it != error.end()) {
    if (auto c = as_int64(*it)) f.code = *c;
  }
  if (auto it = error.find("message"); it != error.end() && it->is_string()) {
    f.message = it->get<std::string>();
  }
  return f;
}

// nlohmann stores a 5 read from text as unsigned but one built from an int as signed, so both are
// accepted. -1 and 5.0 give none.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return {};
}

std::optional<std::uint64_t> frame_id(const Json& object) {
  if (!object.is_object()) return {};
  auto it = object.find("id");
  if (it == object.end()) return {};
  return non_negative_integer(*it);
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return non_negative_integer(*it);
}

// The two known codes decide before account_mode is looked at. The flag is true only for the
// failed account check, the one case whose text says to try again.
std::pair<std::string, bool> auth_error_text(const Json& error, bool account_mode) {
  if (error.is_object()) {
    if (auto it = error.find("code"); it != error.end()) {
      if (auto c = as_int64(*it)) {
        if (*c == code_account_check_failed) {
          return {"Couldn't check your account \u2014 try again", true};
        }
        if (*c == code_account_not_admitted) {
          return {"Sign in with the account this machine is linked to", false};
        }
      }
    }
  }
  if (account_mode) {
    return {"This machine's gateway is too old to sign in with an account: update it, or pair it "
            "with a pairing string",
            false};
  }
  return {"gateway rejected token (authentication failed)", false};
}

// Matches whole names exactly, so another "gateway." method is refused unless listed.
bool allowed_while_blocked(std::string_view method) {
  static constexpr std::array<std::string_view, 6> allowed = {
      "hello",
      "gateway.update",
      "gateway.update_status",
      "gateway.upload_begin",
      "gateway.upload_chunk",
      "gateway.install_upload",
  };
  for (auto a : allowed) {
    if (a == method) return true;
  }
  return false;
}

}  // namespace palv::gateway
