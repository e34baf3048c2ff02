#pragma once
// Start-up timing of a window's page for the benches that start the program as a person does
// (no WebDriver to ask the page): with PALV_LOG_PAGE_TIMING set, each document the view commits
// reports, once its first screen is in, a line to the framework's log:
//   window <label> page timing {"origin":…,"load":…,"fcp":…,"ready":…}
// origin is the document's time origin in ms since the epoch; load its load event's end, fcp its
// first contentful paint and ready when every CSS selector of the variable's JSON array first
// matched (none: ready is left out), each in ms from that origin; marks the page's performance
// marks by then (name → ms from the origin), when it made any. The watch runs in a script
// world of its own, which the page cannot see, and gives up after 60 s (what it has by then).

#include <webkit2/webkit2.h>

#include <string>

namespace palv::fw::desktop {

// Main thread, once per view. Does nothing unless PALV_LOG_PAGE_TIMING is set.
void log_page_timing(WebKitWebView* view, const std::string& label);

}  // namespace palv::fw::desktop
