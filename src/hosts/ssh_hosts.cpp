#include "hosts/ssh_hosts.hpp"

#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"

namespace palv::hosts {
namespace {

constexpr std::string_view ssh_hosts_log_target = "ssh_hosts";
constexpr std::size_t max_file_bytes = 16u << 20;

std::mutex& ssh_hosts_lock() {
  static std::mutex lock;
  return lock;
}

// The whole file, or none when it is missing or cannot be read (nothing is logged: only a
// file that does not parse is); never waits on a FIFO or a device standing in its place.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_file_capped(path, max_file_bytes);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

Result<SshHost, std::string> read_entry(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
      return Err{std::string("an entry given as an array must hold exactly two strings")};
    }
    return SshHost{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return Err{std::string("an entry is neither an object nor an array")};
  auto alias = value.find("alias");
  auto data_dir = value.find("data_dir");
  if (alias == value.end() || !alias->is_string())
    return Err{std::string("an entry has no string `alias`")};
  if (data_dir == value.end() || !data_dir->is_string()) {
    return Err{std::string("an entry has no string `data_dir`")};
  }
  return SshHost{alias->get<std::string>(), data_dir->get<std::string>()};
}

Result<SshHosts, std::string> parse_hosts(const std::string& bytes) {
  // The strict reader refuses a byte-order mark, invalid UTF-8, deep nesting and anything
  // but white space after the object. A host id given twice is allowed (the later wins), so
  // it lets repeated keys through; the pass below then reads every entry as written, the
  // ones a later duplicate replaces included, and a required member given twice inside one
  // entry.
  JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto strict = parse_json(bytes, options);
  if (!strict) return Err{strict.error().text()};
  if (!strict->is_object()) return Err{std::string("the file does not hold a JSON object")};

  std::optional<std::string> entry_error;
  bool repeated_member = false;
  std::set<std::string> seen;
  std::string current_id;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth == 1 && event == Event::key) {
      current_id = parsed.get<std::string>();
      seen.clear();
    }
    if (depth == 2 && event == Event::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((key == "alias" || key == "data_dir") && !seen.insert(key).second) repeated_member = true;
    }
    // An entry is complete: a value, an object or an array at depth 1.
    if (depth == 1 && (event == Event::value || event == Event::object_end || event == Event::array_end) &&
        !entry_error) {
      if (auto host = read_entry(parsed); !host) entry_error = "host " + current_id + ": " + host.error();
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(bytes, callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Err{std::string("not a JSON text (or text follows the object)")};
  if (repeated_member) return Err{std::string("an entry gives `alias` or `data_dir` twice")};
  if (entry_error) return Err{std::move(*entry_error)};
  SshHosts hosts;
  for (const auto& [id, entry] : strict->items()) {
    auto host = read_entry(entry);
    if (!host) return Err{"host " + id + ": " + host.error()};
    hosts[id] = std::move(host).value();
  }
  return hosts;
}

std::string serialise(const SshHosts& hosts) {
  if (hosts.empty()) return "{}";
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [id, host] : hosts) {
    nlohmann::ordered_json entry;
    entry["alias"] = host.alias;
    entry["data_dir"] = host.data_dir;
    root[id] = std::move(entry);
  }
  return dump_json_pretty(root);
}

}  // namespace

SshHosts load_ssh_hosts(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return {};
  auto hosts = parse_hosts(*bytes);
  if (!hosts) {
    PALV_WARN(ssh_hosts_log_target,
              "ssh_hosts.json failed to parse; ssh-installed machines fall back to the relay",
              {"err", hosts.error()}, {"path", path});
    return {};
  }
  return std::move(hosts).value();
}

Status save_ssh_hosts(const std::filesystem::path& path, const SshHosts& hosts) {
  if (auto made = create_private_folders(path.parent_path()); !made) {
    return err("saving the ssh host: " + made.error().message());
  }
  std::string bytes;
  try {
    bytes = serialise(hosts);
  } catch (const std::exception& e) {
    return err(std::string("saving the ssh host: ") + e.what());
  }
  if (auto written = atomic_write(path, bytes); !written)
    return err("saving the ssh host: " + written.error().message());
  return {};
}

Status forget_ssh_host(const std::filesystem::path& path, const std::string& host_id) {
  auto held = lock_data_file(ssh_hosts_lock(), path);
  if (!held) return err("saving the ssh host: locking ssh_hosts.json: " + held.error().message());
  SshHosts hosts = load_ssh_hosts(path);
  if (hosts.erase(host_id) == 0) return {};
  return save_ssh_hosts(path, hosts);
}

}  // namespace palv::hosts
