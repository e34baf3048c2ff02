#pragma once
// The page's commands on the account's machines and on paired hosts. Each runs as a task of
// its own; the declared arguments were checked by the dispatcher.
//
// account_machines: the refreshed view. account_machine_approve {code} and
// account_machine_remove {id}: the site call, then the refreshed view; "Sign in to see your
// account's machines" without a session. account_link_host {hostId}: links the host's gateway
// to the account, then refreshes; the view, or the link's failure text. pairing_save {hostId,
// pairing}: saves the string, then registers the host's relay endpoint; null.
// host_forget {hostId}: drops the host's gateway entry, its pairing and its SSH host entry;
// null.

#include <filesystem>
#include <functional>

#include <asio/awaitable.hpp>

#include "framework/command.hpp"

namespace palv::machines {

asio::awaitable<void> account_machines_command(fw::CommandRequest& request);
asio::awaitable<void> account_machine_approve_command(fw::CommandRequest& request);
asio::awaitable<void> account_machine_remove_command(fw::CommandRequest& request);
asio::awaitable<void> account_link_host_command(fw::CommandRequest& request);
asio::awaitable<void> pairing_save_command(fw::CommandRequest& request);
asio::awaitable<void> host_forget_command(fw::CommandRequest& request);

// The machine id of account_machine_remove's `id`: trimmed, one leading "p2p:" removed.
std::string machine_id_of(std::string_view id);

}  // namespace palv::machines
