#pragma once
// The command dispatcher: the application's 76 named commands, each with its kind (sync on the
// calling thread, or async as one task on the runtime), its declared arguments and its body.
// Names match exactly and case-sensitively; any other name is left unhandled, so that the
// framework answers "Command <name> not found".

#include <optional>
#include <string_view>
#include <vector>

#include "framework/command.hpp"

namespace palv::shell {

enum class CommandKind { sync, async };

// Handles `request` when its name is one of the commands: a sync command has replied when
// this returns, an async one has been moved into its task. False (request untouched) otherwise.
bool invoke_handler(fw::CommandRequest& request);
// invoke_handler as the framework's command handler.
fw::CommandHandler command_handler();

// The kind of a command, or nothing for a name that is not one.
std::optional<CommandKind> command_kind(std::string_view name);
// Every command name, in byte order.
std::vector<std::string_view> command_names();

// Gives a command whose body lives in another subsystem its body. The body receives the
// request after the declared arguments were checked, on the calling thread for a sync command
// and inside the command's task for an async one, and answers it (or moves it on to answer
// later). Call before the application runs; throws std::logic_error for a name that is not a
// command or whose body is the shell's own. Until a body is given, the command answers
// "<name> is not built yet".
void set_command_body(std::string_view name, fw::CommandHandler body);

// The answer of a command whose subsystem is not in this build.
std::string not_built_text(std::string_view name);

}  // namespace palv::shell
