#pragma once
// events.jsonl.gz: one gzip member per stored page, laid end to end. Only the first gz_len
// bytes (as state.json records) are valid; what follows is the remains of an incomplete append
// and is cut off by the next one.
//
// A member that does not decode (a damaged byte, a cut write) is stepped over: the reader
// looks for the next member's start after it, so the members before and after the damage
// still read, and so do the members that later appends add. Only the damaged bytes are lost
// (a hostile log that would take more than twice its size to read around is lost from there).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "history/store.hpp"

namespace palv::history {

// Outside input held in memory while a log is read: one event's line, and the page's reply.
inline constexpr std::size_t max_event_line_bytes = 16ull * 1024 * 1024;
inline constexpr std::size_t max_history_reply_bytes = 64ull * 1024 * 1024;

// One gzip member (header 1f 8b 08 00 00000000 00 ff, deflate level 6) holding each event's
// compact JSON text followed by "\n".
std::string encode_history_page(const std::vector<nlohmann::json>& events);

// Cuts the log back to state.gz_len, appends the page's member, flushes it to the device and
// raises state.gz_len by its size. On failure gz_len is unchanged.
Result<void, std::error_code> append_history_page(const std::filesystem::path& session_dir, State& state,
                                                  const std::vector<nlohmann::json>& events);

// The parts of a log that could not be read.
struct LogDamage {
  std::uint64_t lost_bytes = 0;  // bytes of the log outside every member that decoded
  std::string first_error;       // the reader's text for the first damage ("corrupt deflate stream", ...)
};

// The stored history of one session as the page receives it, and what of the log was lost.
struct StoredHistory {
  // {"meta":M,"events":[lines...],"last_seq":N,"synced_at_ms":N,"unlisted_ms":N|null}, with a
  // last member "damage" (a sentence for the page) only when part of the log was lost; or
  // "null" when nothing is stored for exactly this pair. Lines are copied as text, never parsed.
  std::string json;
  std::optional<LogDamage> damage;
};

// Reads the session's state.json and the first gz_len bytes of its log. Errors are texts for
// the page: a file error, "unexpected end of file" for a log without a byte, or an event or
// reply over its cap.
Result<StoredHistory, std::string> read_history_events(std::string_view host_id, std::string_view session_id);

// A log in memory decoded as read_history_events decodes it: every line of the members that
// decode (its "\n" and a "\r" before it removed; the last line may lack its "\n").
struct DecodedLog {
  std::vector<std::string> lines;
  std::optional<LogDamage> damage;
};
Result<DecodedLog, std::string> decode_history_log(std::string_view bytes);

}  // namespace palv::history
