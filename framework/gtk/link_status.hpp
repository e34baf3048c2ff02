#pragma once
// The hovered link's address, shown at the window's bottom-left corner as desktop browsers do,
// so that where a link goes is seen before it is clicked, whatever its text says. Main thread
// only; GTK types are fine here (only the framework's own GTK sources include this header).

#include <webkit2/webkit2.h>

namespace palv::fw::desktop {

// The widget name of the label that shows the address (tests find it by this name).
inline constexpr const char* link_status_name = "palv-link-status";

// `view` in an overlay that shows the hovered link's address over its bottom-left corner; the
// overlay is what goes into the window. Pointer events pass through the label to the page.
GtkWidget* with_link_status(WebKitWebView* view);

}  // namespace palv::fw::desktop
