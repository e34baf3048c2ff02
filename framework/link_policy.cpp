#include "framework/link_policy.hpp"

#include <optional>
#include <string>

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
    if (app != with) continue;
    if (glob_match(u->get<std::string>(), url)) return true;
  }
  return false;
}

}  // namespace palv::fw
