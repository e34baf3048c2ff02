#pragma once
// The command dispatcher: the page's named commands, joined once from the shell's own table
// and the subsystems' tables, each with its kind (sync on the calling thread, or async as one
// task on the runtime), its declared arguments and its body. Names match exactly and
// case-sensitively; any other name is left unhandled, so that the framework answers
// "Command <name> not found".

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "framework/command.hpp"

namespace palv::shell {

using commands::CommandKind;

// The commands whose bodies are the shell's own.
commands::CommandTable shell_commands();

class CommandDispatcher {
 public:
  // The tables joined in byte order of name; the error names a command that is given twice
  // (or a table entry without a name or a body).
  static Result<CommandDispatcher> join(std::vector<commands::CommandTable> tables);

  // Handles `request` when its name is one of the commands: a sync command has replied when
  // this returns, an async one has been moved into its task. False (request untouched)
  // otherwise. Any thread.
  bool invoke(fw::CommandRequest& request) const;
  // The kind of a command, or nothing for a name that is not one.
  std::optional<CommandKind> kind(std::string_view name) const;
  // Every command name, in byte order.
  std::vector<std::string_view> names() const;

 private:
  explicit CommandDispatcher(std::vector<commands::CommandEntry> entries) : entries_(std::move(entries)) {}
  const commands::CommandEntry* find(std::string_view name) const;

  std::vector<commands::CommandEntry> entries_;
};

// The application's dispatcher: the shell's own commands and the tables of the start-up links
// (set_startup_links).
Result<CommandDispatcher> app_dispatcher();

// `dispatcher` as the framework's command handler.
fw::CommandHandler command_handler(std::shared_ptr<const CommandDispatcher> dispatcher);

}  // namespace palv::shell
