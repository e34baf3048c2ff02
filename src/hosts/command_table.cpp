/*
 * Builds the table that ties each host command's name to its declared arguments and the coroutine
 * body that runs it.
 */
#include "hosts/command_table.hpp"

#include <utility>

#include "hosts/push_gw.hpp"

namespace palv::hosts {

namespace {

using enum commands::ArgType;
constexpr commands::ArgSpec host_id_arg[] = {{"hostId", text}};
constexpr commands::ArgSpec alias_arg[] = {{"alias", text}};
constexpr commands::ArgSpec push_gw_args[] = {
    {"hostId", text}, {"whenIdle", boolean}, {"allowDowngrade", boolean, true}};

}  // namespace

commands::CommandTable host_commands(HostCommandLinks links) {
  using commands::AsyncBody;
  // Only host_connect needs the links, so its body comes from a function that keeps them; the
  // others wrap plain functions.
  return {
      {"gateway_push_gw", push_gw_args, AsyncBody(&push_gw_command)},
      {"host_connect", host_id_arg, host_connect_command(std::move(links))},
      {"host_install", alias_arg, AsyncBody(&host_install_command)},
      {"update_local_gateway", commands::no_args, AsyncBody(&update_local_gateway_command)},
  };
}

}  // namespace palv::hosts
