#pragma once
// The session history on disk: the "history" folder of the data directory with settings.json
// and, per host and session, state.json and the append-only event log events.jsonl.gz (one gzip
// member per stored page). Every operation is blocking file work and never logs.
//
// Writers (the sync task, history_forget, history_clear) change session folders only while
// holding lock_history_writes(), in this process and across processes; readers take no lock
// and stay consistent because state.json is replaced atomically and only after the log bytes it
// covers were flushed.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_lock.hpp"
#include "core/result.hpp"

namespace palv::history {

// The record of state.json, members in written order.
struct State {
  std::string host_id;     // exactly as the caller passed it (not sanitised)
  std::string session_id;  // exactly as the gateway lists it
  std::uint64_t last_seq = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t gz_len = 0;  // valid bytes at the start of events.jsonl.gz
  nlohmann::json meta;       // the session's last listing entry
  std::uint64_t synced_at_ms = 0;
  std::optional<std::uint64_t> unlisted_ms;

  bool operator==(const State&) const = default;
};

// "The OS message (os error N)": how a failed file operation reaches the page.
std::string file_error_text(const std::error_code& error);

// Letters, digits and "-" stay; every other character (one Unicode scalar value, whatever its
// UTF-8 length) becomes one "_". Different ids can give the same name.
std::string sanitize_history_name(std::string_view id);

// <data dir>/history, read afresh at every call.
std::filesystem::path history_dir();
// <history dir>/<sanitised host id>/<sanitised session id>; examines nothing on disk.
std::filesystem::path history_session_dir(std::string_view host_id, std::string_view session_id);
std::filesystem::path history_host_dir(std::string_view host_id);

// The compact written form of a state (members in record order, no line feed).
std::string state_to_text(const State& state);
// Reads the written form strictly: a member twice, a wrong type, a negative, fractional or
// over-64-bit number makes the whole text invalid.
std::optional<State> state_from_text(std::string_view text);

// The state.json of `session_dir`, or none when it is missing, unreadable or invalid; logs
// nothing.
std::optional<State> load_history_state(const std::filesystem::path& session_dir);
// Atomically replaces state.json; the folder must exist.
Result<void, std::error_code> save_history_state(const std::filesystem::path& session_dir, const State& state);

// Whether copying is on: true unless settings.json holds {"enabled": false}; logs nothing.
bool load_history_settings();
// Writes settings.json ({"enabled":B}), creating the history folder.
Result<void, std::error_code> save_history_settings(bool enabled);

struct DiskUsage {
  std::uint64_t bytes = 0;
  std::uint64_t states = 0;  // files named state.json
};
// Sizes as the listing reports them; links are counted, never followed; unlistable parts count 0.
DiskUsage history_disk_usage(const std::filesystem::path& folder);

// The one lock of every change to a session folder: this process's, then history.lock beside
// the history folder, so that a second client on the data directory never appends to a log at
// the same time (the two would cut each other's members). Error: the system's.
Result<DataFileLock, std::error_code> lock_history_writes();

// Sessions forgotten in this process; taken after lock_history_writes, never before it.
void forget_session(std::string host_id, std::string session_id);
bool is_forgotten_session(std::string_view host_id, std::string_view session_id);

}  // namespace palv::history
