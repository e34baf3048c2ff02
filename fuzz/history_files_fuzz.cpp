// A session's stored history: state.json and the gzip members of events.jsonl.gz. A state that
// reads writes back to a text that reads as the same state; decoding a log ends in lines of
// valid UTF-8 or one of the reader's error texts.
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
  static const std::set<std::string> errors = {
      "invalid gzip header", "unexpected end of file", "corrupt deflate stream", "incomplete deflate stream",
      "corrupt gzip stream does not have a matching checksum", "stream did not contain valid UTF-8"};
  auto decoded = palv::history::decode_history_log(text, [](std::string_view line) {
    FUZZ_CHECK(palv::is_valid_utf8(line));
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  });
  if (!decoded) FUZZ_CHECK(errors.count(decoded.error()) == 1);
  (void)palv::history::sanitize_history_name(text);
  return 0;
}
