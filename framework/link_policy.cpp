/*
 * Decides by string tests what a page may reach, capture and download, and which links leave for
 * the system. The origin test underlies the capture and download rules, and the scheme reader
 * feeds the link rule. An address to open goes through the URL parser instead, and scope entries
 * are matched separately.
 */
#include "framework/link_policy.hpp"

#include <optional>
#include <string>

#include "core/url.hpp"
#include "framework/acl.hpp"

namespace palv::fw {

bool is_app_origin(std::string_view uri) {
  constexpr std::string_view origin = "palvenor://localhost";
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

bool page_may_capture(std::string_view page_uri, bool audio, bool video) {
  return is_app_origin(page_uri) && audio && !video;
}

bool page_may_download(std::string_view uri) {
  constexpr std::string_view blob = "blob:";
  if (uri.starts_with(blob)) uri.remove_prefix(blob.size());
  return is_app_origin(uri);
}

// Adding 32 takes 'A' (65) to 'a' (97), so HTTPS:x gives https; a/b:c gives an empty string
// because of the slash.
std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string s;
  for (char c : uri.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return {};
    s += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return s;
}

// A plain primary click returns false even for https; it takes a new-window target, Ctrl or Shift
// to pass.
bool opens_externally(std::string_view uri, const LinkActivation& link) {
  const auto scheme = scheme_of(uri);
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return false;
  if (!link.link_clicked || link.button != 1 || link.meta || link.alt) return false;
  return link.new_window || link.ctrl || link.shift;
}

bool opener_allows(const std::vector<nlohmann::json>& scopes, std::string_view url,
                   const std::optional<std::string>& with) {
  for (const auto& entry : scopes) {
    if (!entry.is_object()) continue;
    const auto u = entry.find("url");
    if (u == entry.end() || !u->is_string()) continue;
    std::optional<std::string> app;
    if (auto a = entry.find("app"); a != entry.end() && a->is_string()) app = a->get<std::string>();
    // An entry without an app equals a call that names no program, and no other.
    if (app != with) continue;
    if (glob_match(u->get<std::string>(), url)) return true;
  }
  return false;
}

namespace {

// C0 controls, DEL, and the C1 controls as UTF-8 (U+0080 to U+009F).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C2 85 is U+0085 and is refused, while C3 89 is the letter É: a byte from 80 to 9F counts
    // only after C2.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> address_to_open(std::string_view url) {
  constexpr std::string_view refused = "Not allowed to open url: ";
  if (holds_control_character(url)) return err(std::string(refused) + "it holds a control character");
  auto parsed = Url::parse(url);
  if (!parsed) return err(std::string(refused) + std::string(url_error_text(parsed.error())));
  const auto scheme = parsed->scheme();
  const bool web = scheme == "http" || scheme == "https";
  if (!web && scheme != "mailto" && scheme != "tel")
    return err(std::string(refused) + "the scheme " + std::string(scheme) + " is not opened");
  // Mail and phone addresses carry no host, so this applies to web ones.
  if (web && (!parsed->host() || parsed->host()->empty()))
    return err(std::string(refused) + "it names no host");
  return parsed->href();
}

}  // namespace palv::fw
