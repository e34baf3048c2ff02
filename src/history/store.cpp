/*
 * Keeps the history's small records on disk and works out where they lie: a state.json in each
 * session's folder and one settings.json for the whole history. A State is turned into text and
 * written with atomic_write; on the way back it is parsed and its members are checked, and a
 * record that fails counts as absent. The saving functions do not call lock_history_writes
 * themselves, so ordering writes is up to their callers. The set of forgotten sessions is held in
 * memory alone and ends with the process.
 */
#include "history/store.hpp"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"

namespace palv::history {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Files of the history folder are small records; a longer one is not ours.
constexpr std::size_t max_record_bytes = 64ull * 1024 * 1024;

// Nothing when the file is missing or cannot be read; the readers of the history's records
// log nothing (a record that cannot be had counts as absent).
std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = read_file_capped(path, max_record_bytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// A member read for the state record, an unsigned number only: present once (the strict reader
// refuses repeats).
std::optional<std::uint64_t> unsigned_number_member(const Json& object, const char* key) {
  auto it = object.find(key);
  // The parser marks 5 as unsigned, but not -5, 5.0 or "5", so those count as missing.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Absent or null give no value; anything but an unsigned integer makes the record invalid.
bool optional_unsigned_member(const Json& object, const char* key, std::optional<std::uint64_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// Process-wide; an empty set answers like one never made.
std::mutex forgotten_mutex;
// Call with forgotten_mutex held, and keep it held while using the reference. Entries are added
// but not removed.
std::set<std::pair<std::string, std::string>>& forgotten() {
  static std::set<std::pair<std::string, std::string>> set;
  return set;
}

}  // namespace

// On Linux, code 2 reads "No such file or directory (os error 2)".
std::string file_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Dots and slashes become "_", so ".." gives "__" and an id cannot add path levels. The mapping
// loses information: "a.b" and "a_b" share one name, which is why the state record holds the ids
// themselves.
std::string sanitize_history_name(std::string_view id) {
  std::string name;
  name.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      name += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      // One "_" per character: continuation bytes of a multi-byte character add nothing.
      name += '_';
    }
  }
  return name;
}

fs::path history_dir() { return data_dir() / "history"; }

fs::path history_host_dir(std::string_view host_id) { return history_dir() / sanitize_history_name(host_id); }

fs::path history_session_dir(std::string_view host_id, std::string_view session_id) {
  return history_host_dir(host_id) / sanitize_history_name(session_id);
}

// Written by hand, which fixes the order of the members; the ids and meta go through dump_json for
// quoting and escaping. An empty optional becomes null, which state_from_text reads back as empty.
std::string state_to_text(const State& state) {
  auto optional_text = [](const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  std::string text = "{\"host_id\":";
  text += dump_json(Json(state.host_id));
  text += ",\"session_id\":" + dump_json(Json(state.session_id));
  text += ",\"last_seq\":" + std::to_string(state.last_seq);
  text += ",\"next_offset\":" + optional_text(state.next_offset);
  text += ",\"gz_len\":" + std::to_string(state.gz_len);
  text += ",\"meta\":" + dump_json(state.meta);
  text += ",\"synced_at_ms\":" + std::to_string(state.synced_at_ms);
  text += ",\"unlisted_ms\":" + optional_text(state.unlisted_ms);
  text += '}';
  return text;
}

// All or nothing: one missing or mistyped required member rejects the whole record. meta must be
// present but may hold any JSON value, next_offset and unlisted_ms may be absent, and unknown
// members are ignored.
std::optional<State> state_from_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed.value().is_object()) return std::nullopt;
  const Json& o = parsed.value();
  State s;
  auto host = o.find("host_id");
  auto session = o.find("session_id");
  auto meta = o.find("meta");
  if (host == o.end() || !host->is_string() || session == o.end() || !session->is_string() || meta == o.end()) {
    return std::nullopt;
  }
  s.host_id = host->get<std::string>();
  s.session_id = session->get<std::string>();
  s.meta = *meta;
  auto last_seq = unsigned_number_member(o, "last_seq");
  auto gz_len = unsigned_number_member(o, "gz_len");
  auto synced = unsigned_number_member(o, "synced_at_ms");
  if (!last_seq || !gz_len || !synced) return std::nullopt;
  s.last_seq = *last_seq;
  s.gz_len = *gz_len;
  s.synced_at_ms = *synced;
  if (!optional_unsigned_member(o, "next_offset", s.next_offset)) return std::nullopt;
  if (!optional_unsigned_member(o, "unlisted_ms", s.unlisted_ms)) return std::nullopt;
  return s;
}

// A missing, an unreadable and an invalid record all give nothing. The ids come back as recorded;
// comparing them with the wanted pair is left to the caller, since two ids can map to one folder.
std::optional<State> load_history_state(const fs::path& session_dir) {
  const fs::path path = session_dir / "state.json";
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return state_from_text(*text);
}

// Saving is what makes an appended page count: until the raised gz_len is on disk, the old length
// stands and the page's bytes lie beyond the valid part of the log.
Result<void, std::error_code> save_history_state(const fs::path& session_dir, const State& state) {
  return atomic_write(session_dir / "state.json", state_to_text(state));
}

// History is on unless the file holds a boolean false. A missing or broken file, or a value such
// as 0 or "false", leaves it on.
bool load_history_settings() {
  auto text = read_small_file(history_dir() / "settings.json");
  if (!text) return true;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed.value().is_object()) return true;
  auto it = parsed.value().find("enabled");
  if (it == parsed.value().end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

Result<void, std::error_code> save_history_settings(bool enabled) {
  const fs::path dir = history_dir();
  // The history folder may not exist yet when a setting is saved, so it is made first.
  if (auto made = create_private_folders(dir); !made) return Err{made.error()};
  return atomic_write(dir / "settings.json", enabled ? "{\"enabled\":true}" : "{\"enabled\":false}");
}

// Adds up file sizes through all subfolders; folders themselves add nothing. Two session folders,
// each with a state.json of 300 bytes and a log of 5,000, give 10,600 bytes and 2 states. A folder
// that cannot be opened counts as zero, and a listing that fails midway returns the total so far.
DiskUsage history_disk_usage(const fs::path& folder) {
  DiskUsage usage;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return usage;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    // Asked before is_directory, which follows links: a link to a parent folder would otherwise
    // send the recursion round in circles.
    const bool is_link = entry.is_symlink(entry_ec);
    if (entry_ec) continue;
    if (!is_link && entry.is_directory(entry_ec) && !entry_ec) {
      const DiskUsage inner = history_disk_usage(entry.path());
      usage.bytes += inner.bytes;
      usage.states += inner.states;
      continue;
    }
    // Links are counted as themselves (their own size), never followed.
    std::uintmax_t size = 0;
    if (is_link) {
      // lstat gives the link's own size, where file_size would give that of its target.
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0) size = static_cast<std::uintmax_t>(st.st_size);
    } else {
      size = entry.file_size(entry_ec);
      if (entry_ec) continue;
    }
    usage.bytes += size;
    if (entry.path().filename() == "state.json") ++usage.states;
  }
  return usage;
}

Result<DataFileLock, std::error_code> lock_history_writes() {
  // Static, so that all threads of the process meet at the same mutex; one made per call would
  // hold nobody back.
  static std::mutex local;
  return lock_data_file(local, history_dir());
}

// Forgetting the same pair again changes nothing, as the set keeps one entry per pair.
void forget_session(std::string host_id, std::string session_id) {
  std::lock_guard guard(forgotten_mutex);
  forgotten().emplace(std::move(host_id), std::move(session_id));
}

// Compares the ids exactly, not their folder names, so "a.b" and "a_b" stay separate here. The
// mutex is released on return, so another thread may forget the session right after a false
// answer.
bool is_forgotten_session(std::string_view host_id, std::string_view session_id) {
  std::lock_guard guard(forgotten_mutex);
  return forgotten().count(std::pair<std::string, std::string>(host_id, session_id)) > 0;
}

}  // namespace palv::history
