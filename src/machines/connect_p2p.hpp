#pragma once
// gw_connect_p2p: connects a machine reached over the relay. Its dial target comes from the
// pairing saved on this device, else from the account's machine list (refreshed once when
// signed in and the host is not there yet); the account's relay registration is made to cover
// the machine's gateway where needed; the gateway manager gets the target (with the SSH host
// entry in front when there is one); a paired machine's gateway is then linked to the
// account in a task of its own. The outcome of dialling reaches the page as gateway events.

#include <functional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "framework/command.hpp"
#include "machines/dial_targets.hpp"

namespace palv::machines {

inline constexpr std::string_view not_paired_text =
    "this machine isn't paired on this device or in your account's machines; pair it again, or sign in to "
    "the account it is linked to";

struct P2pConnectSettings {
  std::function<std::string()> site_origin;  // the configured site origin, read at each lookup
  RelayUrlsSource configured_relays;         // the configured relay URLs, read at each use
};

// The command's body ({hostId}); null, or a `transport` GwError.
commands::AsyncBody gw_connect_p2p_command(P2pConnectSettings settings);

}  // namespace palv::machines
