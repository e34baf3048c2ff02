#pragma once
// The scrubber of personal data: every crash-report event passes through scrub_event before
// it leaves the machine. Words that name the user's files, the user, the machine, addresses or
// environment values are replaced by fixed markers; free texts are cut to 400 characters.
// Pure functions of their input and a ScrubContext; the process's context is set once.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gw_telemetry {

// The key under which the client reports the toolchain the program was built with: the one
// context of no known kind that survives scrubbing.
inline constexpr std::string_view toolchain_context_key = "compiler";

// The personal texts the scrubber looks for. Lengths are bytes of UTF-8.
struct ScrubContext {
  std::optional<std::string> home;  // home directory without trailing separators (>= 2 bytes)
  std::optional<std::string> user;  // its last component (>= 3 bytes)
  std::optional<std::string> host;  // the host name up to its first "." (>= 3 bytes)

  friend bool operator==(const ScrubContext&, const ScrubContext&) = default;
};

// Applies the length rules to a home directory and a host name as the system gives them.
ScrubContext scrub_context_from(std::optional<std::string_view> home,
                                std::optional<std::string_view> host);
// From this user's home ($HOME when absolute, else the password database) and gethostname.
ScrubContext scrub_context_init();

// The process's context: computed on first use (once, whichever thread comes first).
const ScrubContext& scrub_context();
// Sets the process's context unless it is set already; true when this call set it.
bool set_scrub_context(ScrubContext context);

// `key` + "=<redacted>".
std::string redact_key_value(std::string_view key);
// One word: the word itself or its replacement.
std::string scrub_text(std::string_view word, const ScrubContext& context);
// A whole text: home directory to "~", each word through scrub_text, at most 400 characters
// (then followed by "…"). Invalid UTF-8 is repaired first.
std::string scrub_free_text(std::string_view text, const ScrubContext& context);
std::string scrub_free_text(std::string_view text);
// A stack frame's file name, shortened to what names the code, not the machine.
std::string scrub_frame_filename(std::string_view name);

// Scrubs a stack trace object in place (absent: nothing to do).
void scrub_stacktrace(nlohmann::json& stacktrace);
// The event with only its safe fields, scrubbed. `install_id` becomes the only user field;
// without one the user is removed.
nlohmann::json scrub_event(nlohmann::json event, const ScrubContext& context,
                           const std::optional<std::string>& install_id);

}  // namespace gw_telemetry
