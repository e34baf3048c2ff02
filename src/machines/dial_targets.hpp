#pragma once
// How a machine reached over the relay is dialled, from what this device knows of it: the
// pairing string saved for its host id (relays and token), else the account's cached machine
// (relays, no token). The saved pairing always wins. Synchronous file reads; no lock, no
// state.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hosts/ssh_hosts.hpp"
#include "machines/pairing.hpp"

namespace palv::machines {

// The files the dial lookups read and the configured site origin, built afresh for each use.
struct MachinePaths {
  std::filesystem::path pairings_path;
  std::filesystem::path account_machines_path;
  std::string site_origin;  // the configured one, not the session's
};
MachinePaths machine_paths(const std::filesystem::path& data_dir, std::string site_origin);

// The configured relay URLs, read at the moment of the lookup.
using RelayUrlsSource = std::function<std::vector<std::string>()>;

struct NotKnown {};
// A target, the error text (a damaged pairing, a bad cached machine), or none known.
using DialLookup = std::variant<NotKnown, DecodedPairing, std::string>;

// The saved pairing decoded (its error text when it does not decode); else the first cached
// machine of the configured site with exactly this host id, with its relays that parse, else
// the configured relays that parse ("<label> has reported no relay to reach it by" without).
DialLookup resolve_p2p_target(const MachinePaths& paths, std::string_view host_id,
                              const RelayUrlsSource& configured_relays);

// The saved string unchanged, else one encoded from the account machine (no token); none,
// after a warning, when the cached machine cannot be dialled.
std::optional<std::string> pairing_for_machine(const MachinePaths& paths, std::string_view host_id,
                                               const RelayUrlsSource& configured_relays);

// A machine named by the page for the machine tools.
struct NamedMachine {
  std::string name;
  std::string host_id;
};
struct ResolvedNetMachine {
  std::string name;
  std::string host_id;
  std::string pairing;
  std::optional<hosts::SshHost> ssh;
};

// In the page's order, without the machines that have no pairing string (one warning each);
// the SSH host file is read afresh for each machine.
std::vector<ResolvedNetMachine> resolve_net_machines(const std::vector<NamedMachine>& machines,
                                                     const MachinePaths& paths,
                                                     const std::filesystem::path& ssh_hosts_path,
                                                     const RelayUrlsSource& configured_relays);

}  // namespace palv::machines
