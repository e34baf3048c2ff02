#pragma once
// The history commands of the page.

#include "commands/command_table.hpp"

namespace palv::history {

commands::CommandTable history_commands();

}  // namespace palv::history
