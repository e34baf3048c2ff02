#include "history/command_table.hpp"

#include "history/commands.hpp"

namespace palv::history {

namespace {

using enum commands::ArgType;
constexpr commands::ArgSpec session_args[] = {{"hostId", text}, {"sessionId", text}};
constexpr commands::ArgSpec enabled_arg[] = {{"enabled", boolean}};

}  // namespace

// Each body answers on the blocking pool or at once; the dispatcher's task only starts it.
commands::CommandTable history_commands() {
  using commands::in_task;
  return {
      {"history_clear", commands::no_args, in_task(&history_clear_command)},
      {"history_forget", session_args, in_task(&history_forget_command)},
      {"history_read", session_args, in_task(&history_read_command)},
      {"history_set_enabled", enabled_arg, in_task(&history_set_enabled_command)},
      {"history_status", commands::no_args, in_task(&history_status_command)},
  };
}

}  // namespace palv::history
