#pragma once
// The window test's hands on the real view, from its child process: the menu key as the
// user would press it, the pointer moved over the page, and a download the view starts itself (as its stock menu would).

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace palv::fw::testing {

// Main thread: asks window `label`'s page for its context menu with the menu key (for the
// element that has the focus); `done` gets the stock actions of the menu the view would show,
// by name, after the window's own handlers had it, or "no menu" when none was shown within a
// few seconds.
void open_menu_in_window(const std::string& label, std::function<void(nlohmann::json)> done);

// Main thread: moves the pointer to (x, y) of window `label`'s page; `done` gets the hovered
// link's address as the window's status line shows it, or "" when it shows none within a few
// seconds. Once it shows, the whole window is saved to `shot` (none when empty).
void hover_in_window(const std::string& label, double x, double y, const std::filesystem::path& shot,
                     std::function<void(std::string)> done);

// Main thread: has window `label`'s view download `uri` into `folder`; `done` gets "finished",
// "cancelled" or the failure's text.
void download_in_window(const std::string& label, const std::string& uri, const std::filesystem::path& folder,
                        std::function<void(std::string)> done);

}  // namespace palv::fw::testing
