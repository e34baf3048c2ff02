#include "telemetry/telemetry_file.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"

namespace palv::telemetry {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The damaged file is outside input: it is scanned forward once, never with a backtracking
// regex (whose recursion per character a run of blanks turns into a stack overflow).

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Calls `on_value` with the text after each `"key"`, a colon and blanks around it.
template <typename OnValue>
void for_each_value_of(std::string_view text, std::string_view key, OnValue on_value) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    std::size_t i = skip_blanks(text, at + quoted.size());
    if (i >= text.size() || text[i] != ':') continue;
    i = skip_blanks(text, i + 1);
    on_value(text.substr(i));
  }
}

// True only when the text says true for `key` at least once and never false.
bool recovered_consent(std::string_view text, std::string_view key) {
  bool said_true = false;
  bool said_false = false;
  for_each_value_of(text, key, [&](std::string_view value) {
    if (value.starts_with("true")) said_true = true;
    if (value.starts_with("false")) said_false = true;
  });
  return said_true && !said_false;
}

bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// The first install id the text still shows in its own form (1 to 64 letters, digits and '-').
std::string recovered_install_id(std::string_view text) {
  constexpr std::size_t max_id_chars = 64;
  std::string found;
  for_each_value_of(text, "install_id", [&](std::string_view value) {
    if (!found.empty() || !value.starts_with('"')) return;
    std::size_t end = 1;
    while (end < value.size() && end <= max_id_chars && is_id_char(value[end])) ++end;
    if (end > 1 && end < value.size() && value[end] == '"') found = value.substr(1, end - 1);
  });
  return found;
}

}  // namespace

std::string render_telemetry_file(const TelemetrySettings& settings) {
  Ordered out;
  out["crash_reports"] = settings.crash_reports;
  out["usage"] = settings.usage;
  out["install_id"] = settings.install_id;
  return dump_json_pretty(out);
}

std::optional<TelemetrySettings> parse_telemetry_file(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  TelemetrySettings out{.crash_reports = true, .usage = false, .install_id = {}};
  const Json& root = parsed.value();
  if (auto it = root.find("crash_reports"); it != root.end()) {
    if (!it->is_boolean()) return std::nullopt;
    out.crash_reports = it->get<bool>();
  }
  if (auto it = root.find("usage"); it != root.end()) {
    if (!it->is_boolean()) return std::nullopt;
    out.usage = it->get<bool>();
  }
  if (auto it = root.find("install_id"); it != root.end()) {
    if (!it->is_string()) return std::nullopt;
    out.install_id = it->get<std::string>();
  }
  return out;
}

TelemetrySettings recover_telemetry_file(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  return TelemetrySettings{.crash_reports = recovered_consent(text, "crash_reports"),
                           .usage = recovered_consent(text, "usage"),
                           .install_id = recovered_install_id(text)};
}

}  // namespace palv::telemetry
