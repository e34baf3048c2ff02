#pragma once
// The pairing file: pairings.json of the data directory, one saved pairing string per host id
// ("p2p:" + endpoint id), written pretty with the host ids in byte order. Every operation
// reads the file afresh (no cache); the changing ones hold the file's lock in this process and
// across processes (pairings.json.lock) from the read to the write, so that two changes never
// lose each other's entry, not even from two clients. Blocking file I/O on the calling thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace palv::machines {

using PairingMap = std::map<std::string, std::string>;  // host id -> pairing string, byte order

// data_dir / "pairings.json".
std::filesystem::path pairings_path(const std::filesystem::path& data_dir);

// The saved pairings; empty when the file is missing or unreadable, and when it does not
// parse (then warned: "pairings.json failed to parse; paired machines need pairing again").
PairingMap load_pairings(const std::filesystem::path& path);
std::optional<std::string> saved_pairing(const std::filesystem::path& path, std::string_view host_id);
std::vector<std::string> paired_host_ids(const std::filesystem::path& path);

// Replaces the file with `map` (creating its folder, mode 0700). "saving the pairing: <cause>".
Status write_pairings(const std::filesystem::path& path, const PairingMap& map);

// Checks the (trimmed) string: it must decode, carry a token and belong to `host_id`; then
// saves it unless that exact string is saved already. A file that exists but cannot be read
// is not overwritten (every pairing it holds would be lost): the save is refused, saying so.
Status save_pairing(const std::filesystem::path& path, std::string_view host_id, std::string_view text);

// Removes the host's entry; nothing is written when it has none (an unreadable file included).
Status forget_pairing(const std::filesystem::path& path, std::string_view host_id);

}  // namespace palv::machines
