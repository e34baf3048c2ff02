#pragma once
// The web view's folder in the data directory: "<data dir>/webview", under which the window
// keeps the page's storage in "data" and its cache in "cache". Earlier builds doubled the name
// ("<data dir>/webview/webview/{data,cache}"); the page's storage kept there (its settings,
// caches, drafts) is moved to where it is read now, once.

#include <filesystem>

namespace palv::shell {

// Moves "<data dir>/webview/webview/data" and ".../cache" up into "<data dir>/webview/" where
// nothing stands in their place yet, then removes the doubled folder when it is left empty.
// Never overwrites and never fails: what cannot be moved stays where it is (logged). Creates
// nothing where there is no doubled folder. Blocking file work; call before the window opens.
void move_doubled_webview_folder(const std::filesystem::path& data_dir);

}  // namespace palv::shell
