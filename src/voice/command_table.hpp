#pragma once
// The voice commands of the page.

#include "commands/command_table.hpp"

namespace palv::voice {

commands::CommandTable voice_commands();

}  // namespace palv::voice
