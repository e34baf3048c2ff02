#include "gw-telemetry/scrub.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/text.hpp"

namespace gw_telemetry {
namespace {

using nlohmann::json;
using palv::ascii_lower;

constexpr std::size_t max_text_chars = 400;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_separator_ascii(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>':
    case '[': case ']': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// Length of the UTF-8 sequence at `text[i]` and its code point; the text is valid UTF-8.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  n = std::min(n, text.size() - i);
  cp = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return n;
}

std::string trim_trailing(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return std::string(text);
}

bool is_ipv4_like(std::string_view candidate) {
  int pieces = 0;
  std::size_t run = 0;
  for (char c : candidate) {
    if (c == '.') {
      if (run == 0 || run > 3) return false;
      ++pieces;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return pieces == 3 && run >= 1 && run <= 3;
}

std::vector<std::string_view> path_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string path_rule(std::string_view text) {
  const auto pieces = path_pieces(text);
  if (pieces.empty()) return {};
  for (std::size_t i = pieces.size(); i-- > 1;) {
    if (pieces[i] == "src") {
      std::string out;
      for (std::size_t k = i - 1; k < pieces.size(); ++k) {
        if (!out.empty()) out += '/';
        out += pieces[k];
      }
      return out;
    }
  }
  return std::string(pieces.back());
}

// Keeps only the listed members of an object.
void keep_only(json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

void scrub_string_member(json& object, const char* key, const ScrubContext& context) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (it->is_string()) {
    *it = scrub_free_text(it->get_ref<const std::string&>(), context);
  } else {
    object.erase(it);  // not a text: nothing we could scrub, so it does not leave
  }
}

void scrub_stacktrace_member(json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_object()) {
    object.erase(it);
    return;
  }
  scrub_stacktrace(*it);
}

// The "values" array of an exception or threads member, or nullptr when it has none.
json* values_of(json& holder) {
  if (!holder.is_object()) return nullptr;
  auto values = holder.find("values");
  if (values == holder.end() || !values->is_array()) return nullptr;
  return &*values;
}

void scrub_logentry(json& entry, const ScrubContext& context) {
  keep_only(entry, {"message", "params"});
  scrub_string_member(entry, "message", context);
  entry.erase("params");
}

void scrub_contexts(json& contexts) {
  if (!contexts.is_object()) {
    contexts = json::object();
    return;
  }
  for (auto it = contexts.begin(); it != contexts.end();) {
    json& value = it.value();
    std::string kind = it.key();
    if (value.is_object()) {
      if (auto type = value.find("type"); type != value.end() && type->is_string()) {
        kind = type->get<std::string>();
      }
    }
    bool keep = value.is_object();
    if (keep && kind == "device") {
      keep_only(value, {"type", "family", "model", "model_id", "arch", "battery_level",
                        "orientation", "simulator", "memory_size", "free_memory", "usable_memory",
                        "storage_size", "free_storage", "external_storage_size",
                        "external_free_storage"});
    } else if (keep && kind == "os") {
      keep_only(value, {"type", "name", "version", "build", "kernel_version", "rooted"});
    } else if (keep && kind == "runtime") {
      keep_only(value, {"type", "name", "version"});
    } else if (keep && kind == "app") {
      keep_only(value, {"type", "app_start_time", "build_type", "app_identifier", "app_name",
                        "app_version", "app_build"});
    } else if (kind == "browser" || kind == "trace" || kind == "gpu" || kind == "otel" ||
               kind == "response") {
      keep = false;
    } else {
      keep = keep && it.key() == toolchain_context_key;
    }
    it = keep ? std::next(it) : contexts.erase(it);
  }
}

std::mutex context_mutex;
std::optional<ScrubContext> process_context;

}  // namespace

ScrubContext scrub_context_from(std::optional<std::string_view> home,
                                std::optional<std::string_view> host) {
  ScrubContext out;
  if (home) {
    std::string h = trim_trailing(*home, "/\\");
    if (h.size() >= 2) {
      const auto pieces = path_pieces(h);
      if (!pieces.empty() && pieces.back().size() >= 3) out.user = std::string(pieces.back());
      out.home = std::move(h);
    }
  }
  if (host) {
    std::string_view h = host->substr(0, host->find('.'));
    if (h.size() >= 3) out.host = std::string(h);
  }
  return out;
}

ScrubContext scrub_context_init() {
  std::optional<std::string> home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
      home = found->pw_dir;
    }
  }
  std::optional<std::string> host;
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) == 0) host = std::string(name.data());
  return scrub_context_from(home, host);
}

const ScrubContext& scrub_context() {
  {
    std::lock_guard lock(context_mutex);
    if (process_context) return *process_context;
  }
  // Computed outside the lock; the first one stored wins.
  ScrubContext computed = scrub_context_init();
  std::lock_guard lock(context_mutex);
  if (!process_context) process_context = std::move(computed);
  return *process_context;
}

bool set_scrub_context(ScrubContext context) {
  std::lock_guard lock(context_mutex);
  if (process_context) return false;
  process_context = std::move(context);
  return true;
}

std::string redact_key_value(std::string_view key) { return std::string(key) + "=<redacted>"; }

std::string scrub_text(std::string_view word, const ScrubContext& context) {
  if (word.empty()) return {};
  const std::string lower = ascii_lower(word);
  if (contains(lower, "://")) return "<url>";
  if (word.front() == '~' || contains(word, "\\") || (contains(word, "/") && word.size() > 3)) {
    return "<path>";
  }
  if (auto at = word.find('@'); at != std::string_view::npos && at > 0 &&
                                contains(word.substr(at + 1), ".")) {
    return "<email>";
  }
  if (auto eq = word.find('='); eq != std::string_view::npos && eq > 0 &&
                                std::all_of(word.begin(), word.begin() + static_cast<long>(eq), [](char c) {
                                  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                                })) {
    return redact_key_value(word.substr(0, eq));
  }
  std::string candidate = trim_trailing(lower, ":.");
  candidate = candidate.substr(0, candidate.find(':'));
  if (is_ipv4_like(candidate)) return "<ip>";
  for (std::string_view suffix : {".local", ".palv", ".lan", ".internal"}) {
    if (candidate.ends_with(suffix)) return "<host>";
  }
  if (context.host && contains(lower, ascii_lower(*context.host))) return "<host>";
  if (context.user && contains(lower, ascii_lower(*context.user))) return "<user>";
  return std::string(word);
}

std::string scrub_free_text(std::string_view raw, const ScrubContext& context) {
  std::string text = palv::utf8_lossy(raw);
  if (context.home && !context.home->empty()) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(*context.home, from)) != std::string::npos;) {
      replaced.append(text, from, at - from);
      replaced += '~';
      from = at + context.home->size();
    }
    replaced.append(text, from);
    text = std::move(replaced);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t word_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(text, i, cp);
    const bool separator = cp < 0x80 ? is_separator_ascii(static_cast<char>(cp)) ||
                                           palv::is_unicode_white_space(cp)
                                     : palv::is_unicode_white_space(cp);
    if (separator) {
      out += scrub_text(std::string_view(text).substr(word_start, i - word_start), context);
      out.append(text, i, n);
      word_start = i + n;
    }
    i += n;
  }
  out += scrub_text(std::string_view(text).substr(word_start), context);

  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(out, i, cp);
    if (chars == max_text_chars) {
      out.resize(i);
      out += ellipsis;
      return out;
    }
    ++chars;
    i += n;
  }
  return out;
}

std::string scrub_free_text(std::string_view text) { return scrub_free_text(text, scrub_context()); }

std::string scrub_frame_filename(std::string_view name) {
  const auto sep = name.find("://");
  if (sep == std::string_view::npos) return path_rule(name);
  const std::string_view scheme = name.substr(0, sep);
  std::string_view rest = name.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (scheme == "file") return path_rule(rest);
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  if (path.starts_with("@fs/")) {
    return std::string(scheme) + "://" + std::string(host) + "/" + path_rule(path.substr(4));
  }
  return std::string(scheme) + "://" + std::string(rest);
}

void scrub_stacktrace(json& stacktrace) {
  if (!stacktrace.is_object()) return;
  keep_only(stacktrace, {"frames", "frames_omitted"});
  auto frames = stacktrace.find("frames");
  if (frames == stacktrace.end()) return;
  if (!frames->is_array()) {
    stacktrace.erase(frames);
    return;
  }
  json kept = json::array();
  for (auto& frame : *frames) {
    if (!frame.is_object()) continue;
    keep_only(frame, {"filename", "function", "symbol", "module", "lineno", "colno", "in_app",
                      "image_addr", "instruction_addr", "symbol_addr", "addr_mode"});
    if (auto f = frame.find("filename"); f != frame.end()) {
      if (f->is_string()) {
        *f = scrub_frame_filename(f->get_ref<const std::string&>());
      } else {
        frame.erase(f);
      }
    }
    kept.push_back(std::move(frame));
  }
  *frames = std::move(kept);
}

json scrub_event(json event, const ScrubContext& context,
                 const std::optional<std::string>& install_id) {
  if (!event.is_object()) return json::object();
  keep_only(event, {"event_id", "level", "fingerprint", "logger", "platform", "timestamp",
                    "release", "dist", "environment", "sdk", "tags", "culprit", "transaction",
                    "message", "logentry", "exception", "threads", "stacktrace", "contexts"});
  if (install_id) event["user"] = json{{"id", *install_id}};

  if (auto tags = event.find("tags"); tags != event.end()) {
    json kept = json::object();
    if (tags->is_object()) {
      if (auto surface = tags->find("surface"); surface != tags->end()) kept["surface"] = *surface;
    }
    if (kept.empty()) {
      event.erase(tags);
    } else {
      *tags = std::move(kept);
    }
  }
  scrub_string_member(event, "culprit", context);
  scrub_string_member(event, "transaction", context);
  if (auto message = event.find("message"); message != event.end() && message->is_object()) {
    scrub_logentry(*message, context);
  } else {
    scrub_string_member(event, "message", context);
  }
  if (auto entry = event.find("logentry"); entry != event.end()) {
    if (entry->is_object()) {
      scrub_logentry(*entry, context);
    } else {
      event.erase(entry);
    }
  }
  if (auto exception = event.find("exception"); exception != event.end()) {
    json* values = values_of(*exception);
    if (values == nullptr) {
      event.erase(exception);
    } else {
      keep_only(*exception, {"values"});
      for (auto& value : *values) {
        if (!value.is_object()) continue;
        keep_only(value, {"type", "value", "module", "thread_id", "stacktrace", "raw_stacktrace",
                          "mechanism"});
        scrub_string_member(value, "value", context);
        scrub_stacktrace_member(value, "stacktrace");
        scrub_stacktrace_member(value, "raw_stacktrace");
        if (auto mechanism = value.find("mechanism"); mechanism != value.end()) {
          if (!mechanism->is_object()) {
            value.erase(mechanism);
            continue;
          }
          mechanism->erase("data");
          scrub_string_member(*mechanism, "description", context);
        }
      }
    }
  }
  if (auto threads = event.find("threads"); threads != event.end()) {
    json* values = values_of(*threads);
    if (values == nullptr) {
      event.erase(threads);
    } else {
      keep_only(*threads, {"values"});
      for (auto& thread : *values) {
        if (!thread.is_object()) continue;
        keep_only(thread, {"id", "crashed", "current", "stacktrace", "raw_stacktrace"});
        scrub_stacktrace_member(thread, "stacktrace");
        scrub_stacktrace_member(thread, "raw_stacktrace");
      }
    }
  }
  scrub_stacktrace_member(event, "stacktrace");
  if (auto contexts = event.find("contexts"); contexts != event.end()) scrub_contexts(*contexts);
  return event;
}

}  // namespace gw_telemetry
