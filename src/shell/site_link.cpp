#include "shell/site_link.hpp"

#include "push/site.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"
#include "voice/voice.hpp"

namespace palv::shell {

void link_site_commands() {
  set_command_body("voice_usage", &voice::voice_usage_command);
  set_command_body("voice_transcribe", &voice::voice_transcribe_command);
  set_command_body("push_grant", push::push_grant_command([] { return backend_current().site_origin.value; }));
  set_command_body("push_account_register", &push::push_account_register_command);
  set_command_body("push_account_unregister", &push::push_account_unregister_command);
}

}  // namespace palv::shell
