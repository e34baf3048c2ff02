/*
 * Ties each Slack and Linear command name to its argument list and the coroutine that answers it.
 * The names and types declared here must agree with what the handlers read from the request.
 */
#include "integrations/command_table.hpp"

#include "integrations/linear_commands.hpp"
#include "integrations/slack_commands.hpp"

namespace palv::integrations {

namespace {

using enum commands::ArgType;
// These arrays have static storage, so they stay valid after integrations_commands() returns.
constexpr commands::ArgSpec key_arg[] = {{"key", text}};
// The third field marks an argument that may be left out: the handler reads `query` and `limit`
// with optional_arg, but `mine` with arg.
constexpr commands::ArgSpec linear_issues_args[] = {
    {"query", text, true}, {"mine", boolean}, {"limit", integer, true}};
constexpr commands::ArgSpec token_arg[] = {{"token", text}};
constexpr commands::ArgSpec slack_kind_arg[] = {{"kind", slack_kind, true}};
constexpr commands::ArgSpec text_arg[] = {{"text", text}};
constexpr commands::ArgSpec slack_share_args[] = {{"hostId", text}, {"machine", text, true}};
constexpr commands::ArgSpec url_arg[] = {{"url", text}};

}  // namespace

// Builds a new table on each call. The rows are in alphabetical order by command name.
commands::CommandTable integrations_commands() {
  using commands::AsyncBody;
  using commands::no_args;
  return {
      {"linear_connect", key_arg, AsyncBody(&linear_connect_command)},
      {"linear_disconnect", no_args, AsyncBody(&linear_disconnect_command)},
      {"linear_issue", key_arg, AsyncBody(&linear_issue_command)},
      {"linear_issues", linear_issues_args, AsyncBody(&linear_issues_command)},
      {"linear_status", no_args, AsyncBody(&linear_status_command)},
      {"slack_connect", token_arg, AsyncBody(&slack_connect_command)},
      {"slack_disconnect", slack_kind_arg, AsyncBody(&slack_disconnect_command)},
      {"slack_notify", text_arg, AsyncBody(&slack_notify_command)},
      {"slack_share", slack_share_args, AsyncBody(&slack_share_command)},
      {"slack_status", no_args, AsyncBody(&slack_status_command)},
      {"slack_thread", url_arg, AsyncBody(&slack_thread_command)},
  };
}

}  // namespace palv::integrations
