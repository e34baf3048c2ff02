#pragma once
// The telemetry commands of the page (sync).

#include "commands/command_table.hpp"

namespace palv::telemetry {

commands::CommandTable telemetry_commands();

}  // namespace palv::telemetry
