/*
 * Binds the page's two voice command names to their coroutines; voice_transcribe alone declares a
 * raw body, while voice_usage takes no arguments.
 */
#include "voice/command_table.hpp"

#include "voice/voice.hpp"

namespace palv::voice {

namespace {

constexpr commands::ArgSpec raw_body_arg[] = {{"", commands::ArgType::raw_body}};

}  // namespace

commands::CommandTable voice_commands() {
  using commands::AsyncBody;
  return {
      {"voice_transcribe", raw_body_arg, AsyncBody(&voice_transcribe_command)},
      {"voice_usage", commands::no_args, AsyncBody(&voice_usage_command)},
  };
}

}  // namespace palv::voice
