// Crash-report texts and events as the reporter hands them to the scrubber. A scrubbed text is
// valid UTF-8, at most 400 characters and an ellipsis, and names neither the user, the machine
// nor the home directory outside the key of an environment-style assignment (whose key is kept
// by rule); any event, however shaped, scrubs without throwing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "gw-telemetry/scrub.hpp"

namespace {

constexpr std::string_view redacted = "=<redacted>";
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

bool is_key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Replaces the key ending at `at` and the `length` bytes from `at` with a space.
void blank_assignment(std::string& text, std::size_t at, std::size_t length) {
  std::size_t key = at;
  while (key > 0 && is_key_char(text[key - 1])) --key;
  text.replace(key, at + length - key, " ");
}

// The text with each kept "KEY=<redacted>" (and any bare marker) turned into a space, so that
// the text around it is never joined into words it did not hold. The length cap can cut the
// last assignment short, inside its marker ("KEY=<re…") or its key ("KE…"): that cut
// assignment counts as one too.
std::string without_assignment_keys(std::string text) {
  for (std::size_t at; (at = text.find(redacted)) != std::string::npos;) blank_assignment(text, at, redacted.size());
  if (text.ends_with(ellipsis)) {
    const std::string_view body = std::string_view(text).substr(0, text.size() - ellipsis.size());
    const std::size_t eq = body.rfind('=');
    if (eq != std::string_view::npos && redacted.starts_with(body.substr(eq))) {
      blank_assignment(text, eq, body.size() - eq);
    } else {
      blank_assignment(text, body.size(), 0);
    }
  }
  return text;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gw_telemetry;
  static const ScrubContext context = scrub_context_from("/home/alice", "laptop.example");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string scrubbed = scrub_free_text(text, context);
  FUZZ_CHECK(palv::is_valid_utf8(scrubbed));
  FUZZ_CHECK(code_points(scrubbed) <= 401);
  const std::string folded = palv::ascii_lower(without_assignment_keys(scrubbed));
  FUZZ_CHECK(folded.find("alice") == std::string::npos);
  FUZZ_CHECK(folded.find("laptop") == std::string::npos);

  (void)scrub_frame_filename(text);
  if (auto event = palv::parse_json(text)) {
    const nlohmann::json out = scrub_event(std::move(event).value(), context, std::string("install-1"));
    (void)out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
