#pragma once
// The account's machines as this client keeps them: records made from the site's entries,
// the cache file account_machines.json (last good list, one site and user at a time), the
// process-wide memo of small values the page's view shows, and that view.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace palv::fw {
class AppHandle;
}

namespace palv::machines {

// One machine of the site's list as it arrives.
struct WireMachine {
  std::string id{};
  std::optional<std::string> label{};
  std::vector<std::string> relays{};
  bool online = false;
  std::optional<std::int64_t> last_seen_at_ms{};
};

struct AccountMachine {
  std::string id{};       // trimmed, ASCII lower-cased; an accepted endpoint id text
  std::string host_id{};  // "p2p:" + id
  std::string label{};    // never empty
  std::vector<std::string> relays{};
  bool online = false;
  std::optional<std::int64_t> last_seen_at_ms{};

  friend bool operator==(const AccountMachine&, const AccountMachine&) = default;
};

// The six keys in order; last_seen_at_ms null when none.
nlohmann::ordered_json machine_json(const AccountMachine& machine);

// None (after a warning) when the id is not an endpoint id.
std::optional<AccountMachine> account_machine_from_wire(WireMachine entry);
std::vector<AccountMachine> account_machines_from_wire(std::vector<WireMachine> entries);

struct CacheFile {
  std::string site_origin{};
  std::string user_id{};
  std::int64_t fetched_at_ms = 0;
  std::vector<AccountMachine> machines{};
};

// The path of account_machines.json in a data directory.
std::filesystem::path machines_cache_path(const std::filesystem::path& data_dir);

// Reads the cache text strictly; the error is the reader's text.
Result<CacheFile> parse_machines_cache(std::string_view text);
std::string render_machines_cache(const CacheFile& cache);

// Equal after every trailing "/" is removed from both; letter case counts.
bool same_site_origin(std::string_view a, std::string_view b);

// The cache when it is readable (a parse failure is logged) and of `site_origin`.
std::optional<CacheFile> load_machines_cache(const std::filesystem::path& path,
                                             std::string_view site_origin);
// load_machines_cache, kept only for `user_id`.
std::optional<CacheFile> cached_machines_for(const std::filesystem::path& path,
                                             std::string_view site_origin,
                                             std::string_view user_id);
// Writes the cache (pretty JSON, atomic, 0600) under its lock across processes
// (account_machines.json.lock). The caller holds machines_cache_lock().
// Error: "saving the machine list: " + the cause.
Status save_machines_cache(const std::filesystem::path& path, const CacheFile& cache);

// Guards writing and deleting account_machines.json.
std::mutex& machines_cache_lock();

// The signed-out hook: deletes the cache file of `data_dir` (a missing file is fine, other
// failures are logged) and empties the memo's link error.
void clear_machines_cache(const std::filesystem::path& data_dir);

// The paired host ids (in their order), then each cached machine's host id that is not
// listed yet. The cache's user is not looked at.
std::vector<std::string> known_p2p_host_ids(const std::vector<std::string>& paired_host_ids,
                                            const std::filesystem::path& cache_path,
                                            std::string_view site_origin);

// "This machine" for "local"; else the id without its "p2p:" prefixes, cut to 8 bytes.
std::string host_label(std::string_view host_id);

// The (user id, host id) key of the link bookkeeping.
using LinkKey = std::pair<std::string, std::string>;

// Process-wide; every field under one mutex, held only for a copy or a replacement.
struct MachinesMemoData {
  std::optional<std::string> local_endpoint_id{};
  std::optional<std::string> link_error{};
  std::set<LinkKey> link_settled{};
  std::set<LinkKey> link_in_flight{};
  std::map<LinkKey, Clock::time_point> link_failed_at{};
};
class MachinesMemo {
 public:
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(data_);
  }

 private:
  std::mutex mutex_;
  MachinesMemoData data_;
};
MachinesMemo& machines_memo();

struct AccountMachinesView {
  std::vector<AccountMachine> machines{};
  std::optional<std::int64_t> fetched_at_ms{};
  std::optional<std::string> error{};
  std::optional<std::string> local_endpoint_id{};
  std::optional<std::string> link_error{};
};

// The view of the arguments with the memo's two fields copied now.
AccountMachinesView account_machines_view(std::vector<AccountMachine> machines,
                                          std::optional<std::int64_t> fetched_at_ms,
                                          std::optional<std::string> error);
// Compact JSON, the five keys in order, absent values as null.
std::string account_machines_view_json(const AccountMachinesView& view);
// Sends `account-machines-changed` to every window; a failure is logged.
void emit_account_machines_changed(const fw::AppHandle& app, const AccountMachinesView& view);

}  // namespace palv::machines
