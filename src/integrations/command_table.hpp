#pragma once
// The Slack and Linear commands of the page.

#include "commands/command_table.hpp"

namespace palv::integrations {

commands::CommandTable integrations_commands();

}  // namespace palv::integrations
