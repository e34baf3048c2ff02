// A session's stored history: state.json and the gzip members of events.jsonl.gz. A state that
// reads writes back to a text that reads as the same state; a log decodes to lines of valid
// UTF-8, around any damage, which is named by one of the reader's texts.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "history/event_log.hpp"
#include "history/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = palv::history::state_from_text(text)) {
    auto again = palv::history::state_from_text(palv::history::state_to_text(*state));
    FUZZ_CHECK(again && *again == *state);
  }
  // A log decodes to lines of valid UTF-8 without a line feed; what does not decode is damage,
  // never more bytes than the log holds, and the only failures are an empty log and the caps.
  static const std::set<std::string> damages = {
      "invalid gzip header", "unexpected end of file", "corrupt deflate stream", "incomplete deflate stream",
      "corrupt gzip stream does not have a matching checksum", "stream did not contain valid UTF-8"};
  auto decoded = palv::history::decode_history_log(text);
  if (decoded) {
    for (const std::string& line : decoded.value().lines) {
      FUZZ_CHECK(palv::is_valid_utf8(line));
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      FUZZ_CHECK(line.size() <= palv::history::max_event_line_bytes);
    }
    if (const auto& damage = decoded.value().damage) {
      FUZZ_CHECK(damages.count(damage->first_error) == 1);
      FUZZ_CHECK(damage->lost_bytes <= size);
    }
  } else {
    FUZZ_CHECK(size == 0 || decoded.error().find("larger than") != std::string::npos);
  }
  (void)palv::history::sanitize_history_name(text);
  return 0;
}
