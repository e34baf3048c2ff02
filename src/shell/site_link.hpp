#pragma once
// The voice and push site commands' part of the start-up.

namespace palv::shell {

// Gives voice_usage, voice_transcribe, push_grant, push_account_register and
// push_account_unregister their bodies; call once, before the application is built.
void link_site_commands();

}  // namespace palv::shell
