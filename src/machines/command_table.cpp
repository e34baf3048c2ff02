/*
 * Builds the table that gives each machine command its name, its argument list and the coroutine
 * that runs it. The bodies take their arguments out without checking them again, so a row's
 * argument list has to match what its body reads.
 */
#include "machines/command_table.hpp"

#include <memory>
#include <utility>

#include "machines/collab_link.hpp"
#include "machines/commands.hpp"

namespace palv::machines {

namespace {

using enum commands::ArgType;
constexpr commands::ArgSpec host_id_arg[] = {{"hostId", text}};
constexpr commands::ArgSpec code_arg[] = {{"code", text}};
constexpr commands::ArgSpec id_text[] = {{"id", text}};
constexpr commands::ArgSpec pairing_args[] = {{"hostId", text}, {"pairing", text}};
constexpr commands::ArgSpec collab_args[] = {{"hostA", text}, {"hostB", text}, {"on", boolean}};

}  // namespace

commands::CommandTable machines_commands(P2pConnectSettings p2p) {
  using commands::AsyncBody;
  // Most rows wrap a plain function. gw_connect_p2p needs settings, so its body comes from a
  // factory that takes over `p2p`; the settings then live as long as that body.
  return {
      {"account_link_host", host_id_arg, AsyncBody(&account_link_host_command)},
      {"account_machine_approve", code_arg, AsyncBody(&account_machine_approve_command)},
      {"account_machine_remove", id_text, AsyncBody(&account_machine_remove_command)},
      {"account_machines", commands::no_args, AsyncBody(&account_machines_command)},
      {"collab_link", collab_args, AsyncBody(&collab_link_command)},
      {"gw_connect_p2p", host_id_arg, gw_connect_p2p_command(std::move(p2p))},
      {"host_forget", host_id_arg, AsyncBody(&host_forget_command)},
      {"pairing_save", pairing_args, AsyncBody(&pairing_save_command)},
  };
}

}  // namespace palv::machines
