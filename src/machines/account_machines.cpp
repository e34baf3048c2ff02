/*
 * Turns the site's machine entries into normalized records, stores them as a JSON file tied to one
 * site and user, and builds the JSON view shown on the page. Entries pass through
 * account_machine_from_wire, which drops those with bad ids; save_machines_cache writes the list,
 * and load_machines_cache reads it back, giving nothing when the file can't be used or belongs to
 * another site. Writers share machines_cache_lock() within the process and a file lock across
 * processes. The memo has its own mutex, and the view takes its local endpoint id and link error
 * from there at the moment it is built.
 */
#include "machines/account_machines.hpp"

#include <array>

#include <exception>
#include <limits>
#include <system_error>

#include "account/log_target.hpp"
#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "machines/endpoint_id.hpp"
#include "machines/records.hpp"

namespace palv::machines {

namespace {

// The text for an oversized file in load_machines_cache spells this limit out as 16 MiB, so the
// two change together.
constexpr std::size_t max_cache_file_bytes = 16 * 1024 * 1024;
// Used for the fallback label and by host_label, so an unlabelled machine gets the same short name
// either way.
constexpr std::size_t short_label_bytes = 8;

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The JSON library holds a non-negative parsed integer as unsigned, so the upper bound needs its
// own check: 9223372036854775808 is refused here, where get<std::int64_t>() would turn it
// negative. A float such as 1.0 is refused too.
bool is_int64(const Json& value) {
  if (!value.is_number_integer()) return false;
  return !value.is_number_unsigned() ||
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

OJson optional_text(const std::optional<std::string>& value) {
  return value ? OJson(*value) : OJson();
}

}  // namespace

// Both the cache file and the page's view are built from this, so a changed key alters what
// parse_machines_cache has to accept as well as what the page receives.
OJson machine_json(const AccountMachine& machine) {
  OJson out;
  out["id"] = machine.id;
  out["host_id"] = machine.host_id;
  out["label"] = machine.label;
  out["relays"] = machine.relays;
  out["online"] = machine.online;
  out["last_seen_at_ms"] = machine.last_seen_at_ms ? OJson(*machine.last_seen_at_ms) : OJson();
  return out;
}

std::optional<AccountMachine> account_machine_from_wire(WireMachine entry) {
  std::string id(trim_white_space(entry.id));
  // Lower-casing comes before the check and before host_id is built, because host ids are later
  // compared byte by byte: the same id in two letter cases must give one text.
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!parse_endpoint_id(id)) {
    PALV_WARN(account::log_target, "account machines: the site listed a machine with a bad id; skipping it");
    return std::nullopt;
  }
  AccountMachine machine;
  std::string_view label = entry.label ? trim_white_space(*entry.label) : std::string_view{};
  // The id is still needed here and for host_id, so it is moved away only afterwards. A label that
  // is absent or only white space falls back to the id's start: "abcdef0123..." gives "abcdef01".
  machine.label = label.empty() ? id.substr(0, short_label_bytes) : std::string(label);
  machine.host_id = "p2p:" + id;
  machine.id = std::move(id);
  machine.relays = std::move(entry.relays);
  machine.online = entry.online;
  machine.last_seen_at_ms = entry.last_seen_at_ms;
  return machine;
}

// One bad entry costs only itself: the others keep their order, and two entries with the same id
// both stay.
std::vector<AccountMachine> account_machines_from_wire(std::vector<WireMachine> entries) {
  std::vector<AccountMachine> out;
  out.reserve(entries.size());
  for (WireMachine& entry : entries) {
    if (auto machine = account_machine_from_wire(std::move(entry))) out.push_back(std::move(*machine));
  }
  return out;
}

std::filesystem::path machines_cache_path(const std::filesystem::path& data_dir) {
  return data_dir / "account_machines.json";
}

namespace {

// The order is part of the format: parse_machines_cache uses it as the positions of the array form
// and as fixed slot numbers, 0 and 1 for the texts, 2 for the time and 3 for the machines.
constexpr std::array<std::string_view, 4> cache_keys{"site_origin", "user_id", "fetched_at_ms", "machines"};

}  // namespace

Result<CacheFile> parse_machines_cache(std::string_view text) {
  auto parsed = parse_declared_json(text, {cache_keys, "machines", account_machine_keys});
  if (!parsed) return err(std::move(parsed).error());
  const Json& root = parsed.value();
  // The object, or the positional form: the four values in their order.
  std::array<const Json*, 4> slots{};
  if (root.is_array()) {
    // The positional form must have exactly four values; three give "invalid length 3, expected
    // struct CacheFile with 4 elements".
    if (root.size() != slots.size()) {
      return err("invalid length " + std::to_string(root.size()) + ", expected struct CacheFile with 4 elements");
    }
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = &root[i];
  } else if (root.is_object()) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // A key that is not there leaves its slot null, which the checks below report as missing.
      // The slots point into the parsed document, which lives until the function returns.
      if (auto it = root.find(cache_keys[i]); it != root.end()) slots[i] = &*it;
    }
  } else {
    return err("the file is not a JSON object");
  }
  CacheFile cache;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!slots[i] || !slots[i]->is_string()) {
      return err("\"" + std::string(cache_keys[i]) + "\" is missing or not a string");
    }
    (i == 0 ? cache.site_origin : cache.user_id) = slots[i]->get<std::string>();
  }
  // The range is checked before the value is read, since get<std::int64_t>() converts without
  // reporting an overflow.
  if (!slots[2] || !is_int64(*slots[2])) return err("\"fetched_at_ms\" is missing or not an integer");
  cache.fetched_at_ms = slots[2]->get<std::int64_t>();
  if (!slots[3]) return err("\"machines\" is missing");
  auto read = read_account_machines(*slots[3]);
  if (!read) return err("\"machines\": " + read.error());
  cache.machines = std::move(read).value();
  return cache;
}

// Writes the object form even when the cache was read from the positional one.
std::string render_machines_cache(const CacheFile& cache) {
  OJson out;
  out["site_origin"] = cache.site_origin;
  out["user_id"] = cache.user_id;
  out["fetched_at_ms"] = cache.fetched_at_ms;
  out["machines"] = OJson::array();
  for (const AccountMachine& machine : cache.machines) out["machines"].push_back(machine_json(machine));
  return dump_json_pretty(out);
}

bool same_site_origin(std::string_view a, std::string_view b) {
  return strip_trailing_slashes(a) == strip_trailing_slashes(b);
}

std::optional<CacheFile> load_machines_cache(const std::filesystem::path& path,
                                             std::string_view site_origin) {
  auto text = read_file_capped(path, max_cache_file_bytes);
  // An oversized file is let through here so that it gets the same warning as a file that fails to
  // parse. A missing file is the normal state before the first save and is not logged.
  if (!text && text.error().fault != FileReadFault::too_large) {
    if (text.error().fault != FileReadFault::missing) {
      PALV_WARN(account::log_target, "reading account_machines.json failed; ignoring it",
                {"err", file_read_error_text(text.error(), max_cache_file_bytes)}, {"path", path});
    }
    return std::nullopt;
  }
  // The order matters: text may be dereferenced only once the read is known to have succeeded, and
  // the parser sees only valid UTF-8.
  auto cache = !text                    ? Result<CacheFile>(err("the file is larger than 16 MiB"))
               : !is_valid_utf8(*text) ? Result<CacheFile>(err("the file is not UTF-8"))
                                        : parse_machines_cache(*text);
  if (!cache) {
    PALV_WARN(account::log_target, "account_machines.json failed to parse; ignoring it", {"err", cache.error()},
              {"path", path});
    return std::nullopt;
  }
  // A list from another site is no error: it is passed over without a warning and the file stays.
  if (!same_site_origin(cache->site_origin, site_origin)) return std::nullopt;
  return std::move(cache).value();
}

std::optional<CacheFile> cached_machines_for(const std::filesystem::path& path,
                                             std::string_view site_origin,
                                             std::string_view user_id) {
  auto cache = load_machines_cache(path, site_origin);
  if (!cache || cache->user_id != user_id) return std::nullopt;
  return cache;
}

Status save_machines_cache(const std::filesystem::path& path, const CacheFile& cache) {
  // The folder must exist before the lock is taken, because the lock file sits beside the cache. A
  // bare file name has no parent and skips this.
  if (path.has_parent_path()) {
    if (auto made = create_private_folders(path.parent_path()); !made) {
      return err("saving the machine list: " + made.error().message());
    }
  }
  // Held until the function returns, so it covers the write. Failing to get it ends the save,
  // unlike in clear_machines_cache, which goes on without it.
  auto held = CrossProcessLock::acquire(path);
  if (!held) return err("saving the machine list: locking account_machines.json: " + held.error().message());
  auto written = atomic_write(path, render_machines_cache(cache));
  if (!written) return err("saving the machine list: " + written.error().message());
  return {};
}

// Not recursive: clear_machines_cache takes it itself and must not be called with it held, while
// save_machines_cache relies on its caller holding it.
std::mutex& machines_cache_lock() {
  static std::mutex lock;
  return lock;
}

void clear_machines_cache(const std::filesystem::path& data_dir) {
  {
    // The block releases both locks before the memo's mutex is taken, so they are never nested
    // here.
    std::lock_guard lock(machines_cache_lock());
    const auto path = machines_cache_path(data_dir);
    // Held for the order with another client's save; without it the file is deleted all the same.
    const auto held = CrossProcessLock::acquire(path);
    std::error_code ec;
    // With an error code, remove does not throw, and a file that does not exist leaves the code
    // clear.
    std::filesystem::remove(path, ec);
    if (ec) PALV_WARN(account::log_target, "could not delete account_machines.json", {"err", ec.message()});
  }
  // Only the link error goes; the local endpoint id and the link bookkeeping stay in the memo.
  machines_memo().with([](MachinesMemoData& memo) { memo.link_error.reset(); });
}

std::vector<std::string> known_p2p_host_ids(const std::vector<std::string>& paired_host_ids,
                                            const std::filesystem::path& cache_path,
                                            std::string_view site_origin) {
  std::vector<std::string> ids = paired_host_ids;
  if (auto cache = load_machines_cache(cache_path, site_origin)) {
    for (const AccountMachine& machine : cache->machines) {
      // Searching the growing list also drops repeats within the cache, while repeats among the
      // paired ids stay as given.
      if (std::find(ids.begin(), ids.end(), machine.host_id) == ids.end()) ids.push_back(machine.host_id);
    }
  }
  return ids;
}

std::string host_label(std::string_view host_id) {
  if (host_id == "local") return "This machine";
  while (host_id.starts_with("p2p:")) host_id.remove_prefix(4);
  // A byte of the form 10xxxxxx just after the cut means the cut would split a UTF-8 character, so
  // the whole text is returned instead. Seven ASCII letters and a two-byte "é" make nine bytes,
  // and the ninth is such a byte, so nothing is cut. Text of eight bytes or fewer also stays
  // whole.
  if (host_id.size() > short_label_bytes &&
      (static_cast<unsigned char>(host_id[short_label_bytes]) & 0xC0) != 0x80) {
    return std::string(host_id.substr(0, short_label_bytes));
  }
  return std::string(host_id);
}

MachinesMemo& machines_memo() {
  static MachinesMemo* memo = new MachinesMemo();  // never destroyed: used until exit
  return *memo;
}

AccountMachinesView account_machines_view(std::vector<AccountMachine> machines,
                                          std::optional<std::int64_t> fetched_at_ms,
                                          std::optional<std::string> error) {
  AccountMachinesView view{.machines = std::move(machines), .fetched_at_ms = fetched_at_ms,
                           .error = std::move(error)};
  // Both fields are copied under one hold of the mutex, so they belong to the same moment.
  machines_memo().with([&view](MachinesMemoData& memo) {
    view.local_endpoint_id = memo.local_endpoint_id;
    view.link_error = memo.link_error;
  });
  return view;
}

std::string account_machines_view_json(const AccountMachinesView& view) {
  OJson out;
  out["machines"] = OJson::array();
  for (const AccountMachine& machine : view.machines) out["machines"].push_back(machine_json(machine));
  out["fetched_at_ms"] = view.fetched_at_ms ? OJson(*view.fetched_at_ms) : OJson();
  out["error"] = optional_text(view.error);
  out["local_endpoint_id"] = optional_text(view.local_endpoint_id);
  out["link_error"] = optional_text(view.link_error);
  return dump_json(out);
}

}  // namespace palv::machines
