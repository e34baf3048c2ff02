/*
 * Works out how to reach a host from the saved pairings and the cached account list.
 * resolve_p2p_target gives a decoded target for dialling, while pairing_for_machine gives a string
 * and builds on it when no pairing is saved. resolve_net_machines runs that for a list of named
 * machines and joins each result with its SSH entry. Files are read on each call, so callers see
 * changes without any invalidation.
 */
#include "machines/dial_targets.hpp"

#include "core/logging.hpp"
#include "machines/account_machines.hpp"
#include "machines/endpoint_id.hpp"
#include "machines/log_target.hpp"
#include "machines/pairings.hpp"

namespace palv::machines {

namespace {

// Drops texts that do not parse without a word, so the result can be shorter than the input or
// empty; order is kept.
std::vector<Url> parsed_relays(const std::vector<std::string>& texts) {
  std::vector<Url> out;
  for (const std::string& text : texts) {
    if (auto url = Url::parse(text)) out.push_back(std::move(url).value());
  }
  return out;
}

}  // namespace

MachinePaths machine_paths(const std::filesystem::path& data_dir, std::string site_origin) {
  return MachinePaths{.pairings_path = pairings_path(data_dir),
                      .account_machines_path = machines_cache_path(data_dir),
                      .site_origin = std::move(site_origin)};
}

DialLookup resolve_p2p_target(const MachinePaths& paths, std::string_view host_id,
                              const RelayUrlsSource& configured_relays) {
  if (auto saved = saved_pairing(paths.pairings_path, host_id)) {
    auto decoded = decode_pairing(*saved);
    // A saved pairing that does not decode ends the lookup with its error. It does not fall
    // through to the account list, so the page learns that the pairing is damaged.
    if (!decoded) return std::move(decoded).error();
    return std::move(decoded).value();
  }
  auto cache = load_machines_cache(paths.account_machines_path, paths.site_origin);
  // No usable cache counts as an unknown host, not an error, which lets a caller refresh the list
  // and look again.
  if (!cache) return NotKnown{};
  for (const AccountMachine& machine : cache->machines) {
    if (machine.host_id != host_id) continue;
    auto id = read_endpoint_id(machine.id);
    // The first entry with this host id decides: a bad id or a lack of relays ends the search
    // there, without trying later entries.
    if (!id) return "the account lists a machine with a bad id: " + id.error();
    std::vector<Url> relays = parsed_relays(machine.relays);
    // The configured relays replace the machine's own, they are not added: with one good and one
    // bad relay text the good one is used alone, and only when none parse is the configured list
    // read.
    if (relays.empty() && configured_relays) relays = parsed_relays(configured_relays());
    if (relays.empty()) return machine.label + " has reported no relay to reach it by";
    return DecodedPairing{.relays = std::move(relays), .token = std::nullopt, .endpoint_id = id.value()};
  }
  return NotKnown{};
}

std::optional<std::string> pairing_for_machine(const MachinePaths& paths, std::string_view host_id,
                                               const RelayUrlsSource& configured_relays) {
  if (auto saved = saved_pairing(paths.pairings_path, host_id)) return saved;
  // Reached without a saved pairing, so the answer normally comes from the account list. A failure
  // is logged and becomes "no pairing", as the caller has no place for an error text.
  DialLookup found = resolve_p2p_target(paths, host_id, configured_relays);
  if (auto* failure = std::get_if<std::string>(&found)) {
    PALV_WARN(log_target, "account machine can't be dialled", {"host_id", host_id}, {"message", *failure});
    return std::nullopt;
  }
  if (auto* target = std::get_if<DecodedPairing>(&found)) {
    return encode_pairing_string(target->endpoint_id, target->relays);
  }
  return std::nullopt;
}

std::vector<ResolvedNetMachine> resolve_net_machines(const std::vector<NamedMachine>& machines,
                                                     const MachinePaths& paths,
                                                     const std::filesystem::path& ssh_hosts_path,
                                                     const RelayUrlsSource& configured_relays) {
  std::vector<ResolvedNetMachine> out;
  for (const NamedMachine& machine : machines) {
    auto pairing = pairing_for_machine(paths, machine.host_id, configured_relays);
    if (!pairing) {
      PALV_WARN(log_target, "no pairing or account machine for a named machine; leaving it out",
                {"host_id", machine.host_id});
    }
    // Read afresh for each machine, one about to be left out too: each sees the file as it is
    // now (and a file that does not parse is said once per machine).
    const hosts::SshHosts ssh_hosts = hosts::load_ssh_hosts(ssh_hosts_path);
    if (!pairing) continue;
    std::optional<hosts::SshHost> ssh;
    // A host without an SSH entry still goes into the result, with `ssh` empty.
    if (auto it = ssh_hosts.find(machine.host_id); it != ssh_hosts.end()) ssh = it->second;
    out.push_back(ResolvedNetMachine{.name = machine.name, .host_id = machine.host_id,
                                     .pairing = std::move(*pairing), .ssh = std::move(ssh)});
  }
  return out;
}

}  // namespace palv::machines
