#pragma once
// Internals of the desktop runner shared by its sources. GTK types are fine here: only the
// framework's own GTK sources include this header.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "framework/run.hpp"

namespace palv::fw::desktop {

// Main thread: the GTK window of `label`, or nullptr.
GtkWindow* find_window(std::string_view label);
// Main thread: every window's label.
std::vector<std::string> window_labels();
// Hands `uri` to the system's handler (or the runner's replacement); false when it failed.
bool open_external(const std::string& uri);
// Runs `fn` on the main thread later; safe from any thread.
void post_to_main(std::function<void()> fn);

}  // namespace palv::fw::desktop
