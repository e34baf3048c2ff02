#pragma once
// The declared arguments of a command and their check: keys in declared order, each of a
// type, required or optional (absent and null alike mean "not given"). The first bad key gives
// the framework's argument-error text.

#include <span>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "framework/command.hpp"

namespace palv::shell {

using commands::ArgSpec;
using commands::ArgType;

// Checks `request`'s payload against `args` in order. The error is the text for the page.
Status check_args(const fw::CommandRequest& request, std::span<const ArgSpec> args);

// Reads a value of a composite type; the error is the cause part of the invalid-args text.
Status check_value(ArgType type, const nlohmann::json& value);

}  // namespace palv::shell
