#pragma once
// The push commands of the page that go to the site.

#include <functional>
#include <string>

#include "commands/command_table.hpp"

namespace palv::push {

// push_grant goes to the site that `site_origin` names at each call.
commands::CommandTable push_site_commands(std::function<std::string()> site_origin);

}  // namespace palv::push
