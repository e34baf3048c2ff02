#include "shell/integrations_link.hpp"

#include "integrations/linear_commands.hpp"
#include "integrations/slack_commands.hpp"
#include "shell/commands.hpp"

namespace palv::shell {

void link_integrations() {
  set_command_body("slack_connect", &integrations::slack_connect_command);
  set_command_body("slack_disconnect", &integrations::slack_disconnect_command);
  set_command_body("slack_status", &integrations::slack_status_command);
  set_command_body("slack_thread", &integrations::slack_thread_command);
  set_command_body("slack_notify", &integrations::slack_notify_command);
  set_command_body("slack_share", &integrations::slack_share_command);
  set_command_body("linear_connect", &integrations::linear_connect_command);
  set_command_body("linear_status", &integrations::linear_status_command);
  set_command_body("linear_disconnect", &integrations::linear_disconnect_command);
  set_command_body("linear_issues", &integrations::linear_issues_command);
  set_command_body("linear_issue", &integrations::linear_issue_command);
}

}  // namespace palv::shell
