#pragma once
// The Slack and Linear commands' part of the start-up.

namespace palv::shell {

// Gives the Slack and Linear commands their bodies; call once, before the application is built.
void link_integrations();

}  // namespace palv::shell
