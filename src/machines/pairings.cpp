/*
 * Stores pairing strings by host id in one JSON file and changes them by reading, editing and
 * rewriting the whole map. Every read goes through read_pairings, which tells apart a missing
 * file, one that cannot be read and one whose content is damaged. The lookups use just the map, so
 * all three look like an empty file to them; save_pairing looks at the flags to decide whether it
 * may write. Saving and forgetting take the lock before they read and keep it until the write is
 * done, while the lookups and write_pairings itself take none.
 */
#include "machines/pairings.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "machines/log_target.hpp"
#include "machines/pairing.hpp"

namespace palv::machines {

namespace {

// 4194304 bytes. A longer file counts as damaged, so the next save sets it aside; the fault text
// in read_pairings names the same limit and must change with it.
constexpr std::size_t max_pairings_file_bytes = 4 * 1024 * 1024;
constexpr std::string_view unparsable_warning = "pairings.json failed to parse; paired machines need pairing again";

// One mutex for the whole process, whatever the path, built on first use.
std::mutex& pairings_lock() {
  static std::mutex lock;
  return lock;
}

// A file that is there but cannot be taken as a map, with the reason; none when the file is
// missing or holds a map. `damaged`: it was read and does not hold a map (rather than being
// unreadable), so a save may set it aside.
struct Reading {
  // Empty whenever the file is missing or fault is set.
  PairingMap map;
  std::optional<std::string> fault;
  bool missing = false;
  bool damaged = false;
};

Result<PairingMap> parse_pairings(std::string_view text) {
  // A repeated host id replaces the earlier one. The reader's texts never quote values, so
  // no pairing token reaches the log through them.
  auto parsed = parse_json(text, {.refuse_duplicate_keys = false});
  if (!parsed) return err(parsed.error().text());
  if (!parsed->is_object()) return err("the file is not a JSON object");
  PairingMap map;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // One bad value fails the whole file. Skipping it would give a partial map, and the next save
    // would write that back and lose the entry.
    if (!it.value().is_string()) return err("the value of a host id is not a string");
    map[it.key()] = it.value().get<std::string>();
  }
  return map;
}

Reading read_pairings(const std::filesystem::path& path) {
  auto content = read_file_capped(path, max_pairings_file_bytes);
  if (!content) {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link is not taken for a missing
    // file. When the status cannot be found out either, the type is not not_found and the file
    // counts as unreadable.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
      return Reading{.map = {}, .fault = std::nullopt, .missing = true};
    }
    // The only read failure that counts as damage. After any other, such as a refused permission,
    // the content may be intact, so a save must leave the file alone.
    const bool too_large = content.error().fault == FileReadFault::too_large;
    PALV_WARN(log_target, "reading pairings.json failed; paired machines need pairing again",
              {"err", file_read_error_text(content.error(), max_pairings_file_bytes)}, {"path", path});
    return Reading{.map = {},
                   .fault = too_large ? "the file is larger than 4 MiB" : "the file cannot be read",
                   .missing = false,
                   .damaged = too_large};
  }
  if (!is_valid_utf8(*content)) {
    PALV_WARN(log_target, std::string(unparsable_warning), {"err", "the file is not UTF-8"}, {"path", path});
    return Reading{.map = {}, .fault = "the file is not UTF-8", .missing = false, .damaged = true};
  }
  auto map = parse_pairings(*content);
  if (!map) {
    PALV_WARN(log_target, std::string(unparsable_warning), {"err", map.error()}, {"path", path});
    return Reading{.map = {}, .fault = map.error(), .missing = false, .damaged = true};
  }
  return Reading{.map = std::move(map).value(), .fault = std::nullopt, .missing = false};
}

// The lock lasts as long as the returned value, so callers must keep it in a local until their
// write is over.
Result<DataFileLock> lock_pairings(const std::filesystem::path& path) {
  auto held = lock_data_file(pairings_lock(), path);
  if (!held) return err("saving the pairing: locking pairings.json: " + held.error().message());
  return std::move(held).value();
}

// The map iterates in byte order and the ordered JSON keeps that order in the file.
std::string render_pairings(const PairingMap& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [host, pairing] : map) out[host] = pairing;
  return dump_json_pretty(out);
}

}  // namespace

std::filesystem::path pairings_path(const std::filesystem::path& data_dir) { return data_dir / "pairings.json"; }

PairingMap load_pairings(const std::filesystem::path& path) { return read_pairings(path).map; }

// None both for a host without an entry and for a file that could not be read.
std::optional<std::string> saved_pairing(const std::filesystem::path& path, std::string_view host_id) {
  PairingMap map = load_pairings(path);
  auto it = map.find(std::string(host_id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> paired_host_ids(const std::filesystem::path& path) {
  std::vector<std::string> ids;
  for (const auto& [host, pairing] : load_pairings(path)) ids.push_back(host);
  return ids;
}

// Takes no lock: a caller whose map came from an earlier read must hold it since before that read,
// or another change in between is lost.
Status write_pairings(const std::filesystem::path& path, const PairingMap& map) {
  // A bare file name has no parent, and then there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = create_private_folders(path.parent_path()); !made) {
      return err("saving the pairing: " + made.error().message());
    }
  }
  if (auto written = atomic_write(path, render_pairings(map)); !written) {
    return err("saving the pairing: " + written.error().message());
  }
  return {};
}

// All checks of the string come before the lock, so a refused string neither waits for the file
// nor touches it.
Status save_pairing(const std::filesystem::path& path, std::string_view host_id, std::string_view text) {
  const std::string trimmed(trim_white_space(text));
  auto own_host = pairing_host_id(trimmed);
  if (!own_host) return err(own_host.error());
  auto decoded = decode_pairing(trimmed);
  if (!decoded) return err(decoded.error());
  if (!decoded->token) return err("that pairing string has no token; copy the whole string `gw p2p` prints");
  // Compared byte for byte with the id as the payload spells it, so the same id in another letter
  // case does not match.
  if (*own_host != host_id) return err("that pairing string is for " + *own_host + ", not " + std::string(host_id));

  auto held = lock_pairings(path);
  if (!held) return err(held.error());
  Reading reading = read_pairings(path);
  // Must come before the check of fault, because a damaged reading has fault set as well and would
  // be refused there.
  if (reading.damaged) {
    // Kept under another name, never overwritten, and a new file started: the pairings it
    // held may still be read out of it by hand.
    auto aside = move_aside(path, "unreadable");
    if (!aside) return err("saving the pairing: setting pairings.json aside: " + aside.error().message());
    PALV_WARN(log_target, "pairings.json set aside; starting a new file", {"reason", *reading.fault},
              {"kept", *aside});
    // Clears fault too, so the save goes on from an empty map.
    reading = Reading{};
  }
  if (reading.fault) {
    return err("saving the pairing: pairings.json could not be read (" + *reading.fault +
               "), and saving would lose the pairings it holds; it was left as it is. Repair or remove " +
               path.string() + ", then save the pairing again");
  }
  auto [it, inserted] = reading.map.try_emplace(std::string(host_id), trimmed);
  if (!inserted) {
    // The same string is already saved, so the file is not rewritten.
    if (it->second == trimmed) return {};
    it->second = trimmed;
  }
  return write_pairings(path, reading.map);
}

Status forget_pairing(const std::filesystem::path& path, std::string_view host_id) {
  auto held = lock_pairings(path);
  if (!held) return err(held.error());
  Reading reading = read_pairings(path);
  // A file that could not be read or parsed gives an empty map, so nothing is erased, the call
  // succeeds and the file stays as it is.
  if (reading.map.erase(std::string(host_id)) == 0) return {};
  return write_pairings(path, reading.map);
}

}  // namespace palv::machines
