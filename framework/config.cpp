/*
 * Turns the configuration JSON into an AppConfig, parses and orders version numbers, and builds
 * the content-security policy header. parse_app_config reads the document field by field and hands
 * the version to SemVer::parse; a failure anywhere ends the whole parse with an error text, so
 * callers get a complete configuration or none. csp_header later joins the directives stored in
 * that configuration.
 */
#include "framework/config.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace palv::fw {

namespace {

// Accepts plain decimal digits only. "0" passes but "01" does not; "1x" fails because parsing
// stops before the end of the text, and a number too big for 64 bits fails through ec.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Checks dot-separated identifiers made of ASCII letters, digits and hyphens. "rc.1" passes, while
// "rc..1" and "rc." fail on their empty part.
bool is_identifier_list(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Result<SemVer, std::string> SemVer::parse(std::string_view text) {
  const auto bad = [&] { return err("invalid version \"" + std::string(text) + "\""); };
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain hyphens itself: in "1.2.3+a-b" there is
  // no pre-release. The pre-release then starts at the first hyphen left, so "1.2.3-rc-1" gives
  // "rc-1". A '+' or '-' with nothing after it is an error.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!is_identifier_list(v.build)) return bad();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!is_identifier_list(v.pre)) return bad();
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  if (d1 == std::string_view::npos) return bad();
  auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!parse_number(rest.substr(0, d1), v.major) ||
      !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch))
    return bad();
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, a version without a pre-release ranks above one that has it: for 1.0.0
  // against 1.0.0-rc this compares true with false and gives 1. If neither has one, the result is
  // 0 whatever the build parts say.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  std::string_view pa = a.pre, pb = b.pre;
  while (true) {
    auto ea = pa.find('.'), eb = pb.find('.');
    auto xa = pa.substr(0, ea), xb = pb.substr(0, eb);
    int c = 0;
    if (is_numeric(xa) && is_numeric(xb)) {
      // Digit strings are compared by length first and then as text, so "9" sorts below "10" and
      // no identifier is too long to compare.
      c = xa.size() != xb.size() ? cmp(xa.size(), xb.size()) : cmp(xa.compare(xb), 0);
    } else if (is_numeric(xa) != is_numeric(xb)) {
      // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
      c = is_numeric(xa) ? -1 : 1;
    } else {
      c = cmp(xa.compare(xb), 0);
    }
    if (c) return c;
    // All identifiers so far were equal and at least one side has run out. The side with more left
    // ranks higher: "rc" against "rc.1" gives -1, and two that end together give 0.
    if (ea == std::string_view::npos || eb == std::string_view::npos)
      return cmp(ea != std::string_view::npos, eb != std::string_view::npos);
    pa = pa.substr(ea + 1);
    pb = pb.substr(eb + 1);
  }
}

Result<AppConfig, std::string> parse_app_config(std::string_view json_text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return err(std::string("application configuration: ") + e.what());
  }
  AppConfig c;
  // Inside this block at() marks a required field and value() an optional one. A missing required
  // field throws, and so does a present field of the wrong type, even an optional one; the handler
  // below turns both into the error result.
  try {
    c.product_name = j.at("productName").get<std::string>();
    auto version = SemVer::parse(j.at("version").get<std::string>());
    if (!version) return err("application configuration: " + version.error());
    c.version = version.value();
    c.identifier = j.at("identifier").get<std::string>();
    const auto& pkg = j.at("package");
    c.package_name = pkg.at("name").get<std::string>();
    c.package_authors = pkg.value("authors", "");
    c.package_description = pkg.value("description", "");
    c.build_package_name = pkg.value("buildName", "");
    c.dev_url = j.at("build").value("devUrl", "");
    c.frontend_dist = j.at("build").value("frontendDist", "");
    if (j.contains("icons")) c.icons = j.at("icons").get<std::vector<std::string>>();
    for (const auto& w : j.at("windows")) {
      WindowConfig wc;
      wc.label = w.at("label").get<std::string>();
      // Absent keys fall back to the member initializers of WindowConfig, so the defaults live in
      // one place. The title is the exception: it falls back to the product name, which must
      // therefore be read before the windows.
      wc.url = w.value("url", wc.url);
      wc.title = w.value("title", c.product_name);
      wc.width = w.value("width", wc.width);
      wc.height = w.value("height", wc.height);
      wc.center = w.value("center", wc.center);
      wc.resizable = w.value("resizable", wc.resizable);
      wc.maximizable = w.value("maximizable", wc.maximizable);
      wc.minimizable = w.value("minimizable", wc.minimizable);
      wc.closable = w.value("closable", wc.closable);
      wc.fullscreen = w.value("fullscreen", wc.fullscreen);
      wc.maximized = w.value("maximized", wc.maximized);
      wc.focus = w.value("focus", wc.focus);
      wc.visible = w.value("visible", wc.visible);
      wc.decorations = w.value("decorations", wc.decorations);
      wc.transparent = w.value("transparent", wc.transparent);
      wc.always_on_top = w.value("alwaysOnTop", wc.always_on_top);
      wc.skip_taskbar = w.value("skipTaskbar", wc.skip_taskbar);
      wc.drag_drop_enabled = w.value("dragDropEnabled", wc.drag_drop_enabled);
      wc.incognito = w.value("incognito", wc.incognito);
      wc.zoom_hotkeys_enabled = w.value("zoomHotkeysEnabled", wc.zoom_hotkeys_enabled);
      wc.javascript_disabled = w.value("javascriptDisabled", wc.javascript_disabled);
      if (wc.label.empty()) return err("application configuration: a window has an empty label");
      c.windows.push_back(std::move(wc));
    }
    for (const auto& [directive, sources] : j.at("security").at("csp").items()) {
      c.csp.emplace_back(directive, sources.get<std::string>());
    }
    if (j.contains("plugins") && j["plugins"].contains("updater")) {
      const auto& u = j["plugins"]["updater"];
      // A missing list is read as an empty one, and blank entries are skipped, so the stored
      // endpoints are never empty strings.
      for (const auto& e : u.value("endpoints", nlohmann::json::array())) {
        auto s = e.get<std::string>();
        if (!s.empty()) c.updater.endpoints.push_back(std::move(s));
      }
      c.updater.pubkey = u.value("pubkey", "");
    }
  } catch (const nlohmann::json::exception& e) {
    return err(std::string("application configuration: ") + e.what());
  }
  return c;
}

std::string csp_header(const AppConfig& config, std::span<const std::string_view> script_hashes) {
  std::string out;
  for (const auto& [directive, sources] : config.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
    // Hashes are added as given, so they must already carry their quotes. With "default-src
    // 'self'", "script-src 'self'" and one hash H, the header is "default-src 'self'; script-src
    // 'self' H".
    if (directive == "script-src") {
      for (auto h : script_hashes) {
        out += ' ';
        out += h;
      }
    }
  }
  return out;
}

}  // namespace palv::fw
