/*
 * Drives a real WebKit view inside a GTK window and reports through a callback what the window
 * made of it: menu entries, the hovered link's address, or how a download ended. The entry points
 * find the view by window label and call back at once with "no view" when there is none. Otherwise
 * they move the callback into a heap object, start the action and return; a signal or a timer
 * later delivers the result and frees that object. The GTK main loop therefore has to keep running
 * after the call, and the callback runs on it.
 */
#include "window_view_probe.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "framework/gtk/desktop.hpp"
#include "framework/gtk/link_status.hpp"

#include <webkit2/webkit2.h>

namespace palv::fw::testing {
namespace {

// Null means no such window, an empty one, or a child that is not a web view. An overlay's bin
// child is its main widget; the widgets floating above it are not returned here.
WebKitWebView* view_of(const std::string& label) {
  GtkWindow* window = desktop::find_window(label);
  if (window == nullptr) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  // The view sits in the overlay that shows the hovered link's address.
  if (child != nullptr && GTK_IS_OVERLAY(child)) child = gtk_bin_get_child(GTK_BIN(child));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

std::string action_name(WebKitContextMenuAction action) {
  GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  GEnumValue* value = g_enum_get_value(klass, action);
  // The name is copied into a string before the class reference is dropped, since the nick belongs
  // to the class. A value the enum doesn't list, say 12345, comes out as "12345".
  std::string name = value != nullptr ? value->value_nick : std::to_string(action);
  g_type_class_unref(klass);
  return name;
}

// Owned by the signal connection: disconnecting the handler is what deletes it. The menu handler
// and the timeout both end in finish(), and whichever comes first supplies the answer.
struct MenuProbe {
  std::function<void(nlohmann::json)> done;
  gulong handler = 0;
  guint timeout = 0;
  WebKitWebView* view = nullptr;

  void finish(nlohmann::json items) {
    // An empty callback marks the probe as finished, so a second call does nothing.
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    // The timeout must go before the probe does, or it would fire on freed memory. It is 0 when
    // the timeout itself is calling.
    if (timeout != 0) g_source_remove(std::exchange(timeout, 0));
    d(std::move(items));
    g_signal_handler_disconnect(view, handler);  // deletes this probe
  }
};

GtkLabel* link_status_of(WebKitWebView* view) {
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view));
  if (overlay == nullptr || !GTK_IS_CONTAINER(overlay)) return nullptr;
  GtkLabel* found = nullptr;
  // The list is newly allocated but its widgets still belong to the container, so only the list is
  // freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data) && std::string_view(gtk_widget_get_name(GTK_WIDGET(l->data))) == desktop::link_status_name)
      found = GTK_LABEL(l->data);
  }
  g_list_free(children);
  return found;
}

// The status line as shown: its text while it is visible, else "".
std::string shown_status(GtkLabel* label) {
  return label != nullptr && gtk_widget_get_visible(GTK_WIDGET(label)) ? gtk_label_get_text(label) : "";
}

// The toplevel window as the display shows it, the status line over the page included.
void save_window(GtkLabel* inside, const std::filesystem::path& png) {
  // Saving is best effort: without pixels no file is written, and a failed write isn't reported.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(inside));
  GdkWindow* window = gtk_widget_get_window(top);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (pixels == nullptr) return;
  gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
}

}  // namespace

void hover_in_window(const std::string& label, double x, double y, const std::filesystem::path& shot,
                     std::function<void(std::string)> done) {
  WebKitWebView* view = view_of(label);
  if (view == nullptr) return done("no view");
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  gint ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  GtkAllocation at;
  gtk_widget_get_allocation(GTK_WIDGET(view), &at);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  // The real pointer moves: the display server sends the view the motion a user's hand would.
  gdk_device_warp(gdk_seat_get_pointer(seat), gdk_window_get_screen(window), ox + at.x + static_cast<int>(x),
                  oy + at.y + static_cast<int>(y));
  // Outlives the call; the timer callback deletes it on its last tick.
  struct Wait {
    GtkLabel* status;
    std::function<void(std::string)> done;
    std::filesystem::path shot;
    int ticks = 0;
  };
  auto* wait = new Wait{link_status_of(view), std::move(done), shot};
  // Waits, for at most five seconds, for the status line to change to something shown.
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto* w = static_cast<Wait*>(data);
    const std::string now = shown_status(w->status);
    // 100 ticks of 50 ms make the five seconds: the 99th empty tick continues, the 100th falls
    // through and reports "". A view without a status label takes the same path, so it also
    // answers only after the full wait.
    if (now.empty() && ++w->ticks < 100) return G_SOURCE_CONTINUE;
    // Saved before the callback runs, so the callback can already open the picture. Non-empty text
    // also implies a label, which save_window needs.
    if (!now.empty() && !w->shot.empty()) save_window(w->status, w->shot);
    w->done(now);
    delete w;
    return G_SOURCE_REMOVE;
  }, wait);
}

void open_menu_in_window(const std::string& label,
                           std::function<void(nlohmann::json)> done) {
  WebKitWebView* view = view_of(label);
  if (view == nullptr) return done("no view");
  auto* probe = new MenuProbe{std::move(done), 0, 0, view};
  // Connected after the window's own handler: it sees the menu as the window would show it,
  // and shows none itself.
  probe->handler = g_signal_connect_data(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) -> gboolean {
        nlohmann::json items = nlohmann::json::array();
        // The list belongs to the menu and is not freed here.
        for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
          auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
          items.push_back(webkit_context_menu_item_is_separator(item)
                              ? std::string("separator")
                              : action_name(webkit_context_menu_item_get_stock_action(item)));
        }
        static_cast<MenuProbe*>(data)->finish(std::move(items));
        // TRUE marks the signal as handled, which keeps WebKit from showing the menu.
        return TRUE;
      }),
      probe, +[](gpointer data, GClosure*) { delete static_cast<MenuProbe*>(data); }, GConnectFlags{});
  // Covers the case where the handler above never runs, for instance because an earlier one
  // returned TRUE and ended the emission.
  probe->timeout = g_timeout_add(
      5000,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<MenuProbe*>(data);
        // Returning G_SOURCE_REMOVE already ends this source, so finish() must not remove it as
        // well.
        p->timeout = 0;
        p->finish("no menu");
        return G_SOURCE_REMOVE;
      },
      probe);
  // The menu key, as a user without a mouse asks for the menu: WebKit opens it for the element
  // that has the focus.
  gboolean handled = FALSE;
  // Emitted last, once the handler and timeout ids are stored, because finish() needs both.
  g_signal_emit_by_name(view, "popup-menu", &handled);
}

void download_in_window(const std::string& label, const std::string& uri, const std::filesystem::path& folder,
                        std::function<void(std::string)> done) {
  WebKitWebView* view = view_of(label);
  if (view == nullptr) return done("no view");
  // Shared by the three signal handlers below and freed by "finished".
  struct Job {
    std::function<void(std::string)> done;
    std::string destination;
  };
  auto* job = new Job{std::move(done), "file://" + (folder / "downloaded").string()};
  WebKitDownload* download = webkit_web_view_download_uri(view, uri.c_str());
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer data) -> gboolean {
                     webkit_download_set_destination(d, static_cast<Job*>(data)->destination.c_str());
                     return TRUE;
                   }),
                   job);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* j = static_cast<Job*>(data);
                     // The domain is compared too, because error codes are only unique within
                     // their domain.
                     const bool cancelled = error != nullptr && error->domain == WEBKIT_DOWNLOAD_ERROR &&
                                            error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER;
                     if (j->done) j->done(cancelled ? "cancelled" : (error ? error->message : "failed"));
                     // Cleared so that the "finished" that follows doesn't report success over the
                     // failure.
                     j->done = nullptr;
                   }),
                   job);
  // "finished" follows "failed" too; the job ends with it.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                     std::unique_ptr<Job> j(static_cast<Job*>(data));
                     if (j->done) j->done("finished");
                     // Drops the reference that webkit_web_view_download_uri handed to the caller.
                     g_object_unref(d);
                   }),
                   job);
}

}  // namespace palv::fw::testing
