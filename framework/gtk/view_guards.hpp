#pragma once
// What the web view would do on its own with what it shows, held to what the application
// allows: its stock context menu, and downloads. Main thread only; GTK types are fine here
// (only the framework's own GTK sources include this header).

#include <webkit2/webkit2.h>

namespace palv::fw::desktop {

// Trims the view's context menu to copying, the editing items of a text field, and the
// page's own items; the inspector stays only when `developer_tools` is set. Everything that
// would fetch, open or navigate (download the link or image, open in a new window, reload)
// goes. Separators are kept only between kept items.
void trim_context_menu(WebKitContextMenu* menu, bool developer_tools);

// Connects the view's "context-menu" to trim_context_menu; no menu shows when nothing is left.
void guard_context_menu(WebKitWebView* view, bool developer_tools);

// Connects `context`'s "download-started": a download the page did not start (one the view
// starts itself, of an address outside the application's own origin) is cancelled.
void refuse_foreign_downloads(WebKitWebContext* context);

}  // namespace palv::fw::desktop
