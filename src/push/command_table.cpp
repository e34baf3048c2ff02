/*
 * Ties the names of three push commands to their declared arguments and their async bodies. The
 * bodies fetch values by the same keys and take them without a further check, so a key or type
 * changed here has to change in the body too.
 */
#include "push/command_table.hpp"

#include <utility>

#include "push/site.hpp"

namespace palv::push {

namespace {

using enum commands::ArgType;
constexpr commands::ArgSpec push_register_args[] = {{"deviceId", text},    {"platform", text},
                                                    {"deviceToken", text}, {"sandbox", boolean},
                                                    {"devicePubkey", text}, {"label", text}};
constexpr commands::ArgSpec device_id_arg[] = {{"deviceId", text}};
constexpr commands::ArgSpec push_grant_args[] = {
    {"platform", text}, {"deviceToken", text}, {"sandbox", boolean}};

}  // namespace

commands::CommandTable push_site_commands(std::function<std::string()> site_origin) {
  using commands::AsyncBody;
  // push_grant's body is built here because it has to carry site_origin; the other two are plain
  // functions.
  return {
      {"push_account_register", push_register_args, AsyncBody(&push_account_register_command)},
      {"push_account_unregister", device_id_arg, AsyncBody(&push_account_unregister_command)},
      {"push_grant", push_grant_args, push_grant_command(std::move(site_origin))},
  };
}

}  // namespace palv::push
