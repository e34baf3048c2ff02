#pragma once
// The declared arguments of a command and their check: keys in declared order, each of a
// type, required or optional (absent and null alike mean "not given"). The first bad key gives
// the framework's argument-error text.

#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "framework/command.hpp"

namespace palv::shell {

enum class ArgType {
  text,
  boolean,
  u16,
  u64,
  i32,
  integer,        // a non-negative count of 32 bits
  any,            // any JSON value, passed on unchanged
  channel,        // a page channel reference
  net_machines,   // array of {name, host_id}
  u16_array,
  rect,           // {x, y, width, height}
  notification,   // {title, body, sound?}
  app_icon_state,
  slack_kind,     // "user" or "bot", or a map of one of them to null
  raw_body,       // the call's raw bytes instead of JSON keys
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// Checks `request`'s payload against `args` in order. The error is the text for the page.
Status check_args(const fw::CommandRequest& request, std::span<const ArgSpec> args);

// Reads a value of a composite type; the error is the cause part of the invalid-args text.
Status check_value(ArgType type, const nlohmann::json& value);

}  // namespace palv::shell
