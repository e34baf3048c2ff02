#pragma once
// events.jsonl.gz: one gzip member per stored page, laid end to end. Only the first gz_len
// bytes (as state.json records) are valid; what follows is the remains of an incomplete append
// and is cut off by the next one.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "history/store.hpp"

namespace palv::history {

// One gzip member (header 1f 8b 08 00 00000000 00 ff, deflate level 6) holding each event's
// compact JSON text followed by "\n".
std::string encode_history_page(const std::vector<nlohmann::json>& events);

// Cuts the log back to state.gz_len, appends the page's member, flushes it to the device and
// raises state.gz_len by its size. On failure gz_len is unchanged.
Result<void, std::error_code> append_history_page(const std::filesystem::path& session_dir, State& state,
                                                  const std::vector<nlohmann::json>& events);

// The stored history of one session as the page receives it:
// {"meta":M,"events":[lines...],"last_seq":N,"synced_at_ms":N,"unlisted_ms":N|null}, or "null"
// when nothing is stored for exactly this pair. Lines are copied as text, never re-parsed.
// Errors are texts for the page ("invalid gzip header", "unexpected end of file", ...).
Result<std::string, std::string> read_history_events(std::string_view host_id, std::string_view session_id);

// Decodes `bytes` as consecutive gzip members and calls `line` with each line (its "\n" and a
// "\r" before it removed; the last line may lack its "\n"). Stops at the first error.
Result<void, std::string> decode_history_log(std::string_view bytes,
                                             const std::function<void(std::string_view)>& line);

}  // namespace palv::history
