#pragma once
// Where the window lets its page go: the application's own origin only. Links that the user
// opens in a new window (or with Ctrl or Shift held) go to the system's handler when they are
// web, mail or phone addresses. What the page may capture: the microphone, from its own origin.
// Pure functions, so that the rules are tested without a window.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace palv::fw {

// True for "palvenor://localhost" and anything under it.
bool is_app_origin(std::string_view uri);

// Whether a page at `page_uri` may capture from the devices it asks for: only the application's
// own page, and only audio (the composer's voice input); never a camera or the screen.
bool page_may_capture(std::string_view page_uri, bool audio, bool video);

// The scheme of `uri`, lower-cased; empty when it has none.
std::string scheme_of(std::string_view uri);

struct LinkActivation {
  bool link_clicked = false;  // the navigation comes from a link the user clicked
  bool new_window = false;    // the link's target is a new window
  unsigned button = 0;        // 1 = primary
  bool ctrl = false;
  bool shift = false;
  bool meta = false;
  bool alt = false;
};

// Whether the view may download `uri`: only what the page itself starts, from its own origin
// (an asset, or a blob it made); never an address the view would fetch on its own.
bool page_may_download(std::string_view uri);

// Whether a refused navigation to `uri` is handed to the system's handler instead.
bool opens_externally(std::string_view uri, const LinkActivation& link);

// The opener's check of a URL against the scope entries granted with the call: an entry
// allows the URL when its `url` glob matches the whole URL and its `app` (absent = the
// system's default handler) is the program asked for.
bool opener_allows(const std::vector<nlohmann::json>& scopes, std::string_view url,
                   const std::optional<std::string>& with);

// The address the opener hands to the system's handler for `url`: its serialisation as the
// WHATWG URL reader gives it, so that the scope is checked against what is opened. Refused
// (with the text the page gets) when it holds a control character (the reader would drop a
// line break inside it silently, and a handler may split on it), when it does not parse, when
// a web address has no host, or when its scheme is none of http, https, mailto and tel.
Result<std::string> address_to_open(std::string_view url);

}  // namespace palv::fw
