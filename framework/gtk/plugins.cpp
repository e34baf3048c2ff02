// The framework's stock plug-ins over the desktop: notifications over the session bus, the
// opener (system handler for URLs, the file manager for files), process restart, and the
// window queries and dragging the page uses.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>


#include "core/logging.hpp"
#include "framework/gtk/desktop.hpp"
#include "framework/gtk/handles.hpp"
#include "framework/link_policy.hpp"
#include "framework/log_target.hpp"

namespace palv::fw {
namespace {

// In bytes, and for title and body each on its own: 65536 bytes pass, 65537 are rejected.
constexpr std::size_t max_notification_text = 64 * 1024;
constexpr std::size_t max_url_length = 64 * 1024;

// Calls a session-bus method; `done` gets nothing on success or the error text.
void session_call(const char* name, const char* path, const char* iface, const char* method,
                  GVariant* args, std::function<void(std::optional<std::string>)> done) {
  // Everything the two asynchronous steps need, copied, since the caller's strings may be gone by
  // the time the bus answers. Exactly one callback at a time owns the job.
  struct Job {
    std::string name, path, iface, method;
    GVariantPtr args;
    std::function<void(std::optional<std::string>)> done;
  };
  // g_variant_new gives a floating reference; sinking it makes the job the owner, so the arguments
  // are freed even when no bus is reached and the method is never called.
  auto* job = new Job{name, path, iface, method, GVariantPtr(g_variant_ref_sink(args)), std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* res, gpointer data) {
              // Takes the job back from the raw pointer, so the early return below frees it after
              // `done` has run.
              std::unique_ptr<Job> j(static_cast<Job*>(data));
              GError* raw_error = nullptr;
              GRef<GDBusConnection> bus(g_bus_get_finish(res, &raw_error));
              GErrorPtr error(raw_error);
              if (!bus) return j->done(std::string(error_message(error, "no session bus")));
              // The call takes its own reference to the arguments; the job keeps its own until
              // the reply.
              GVariant* call_args = j->args.get();
              g_dbus_connection_call(
                  bus.get(), j->name.c_str(), j->path.c_str(), j->iface.c_str(), j->method.c_str(),
                  call_args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                  [](GObject* source, GAsyncResult* r, gpointer d) {
                    // The second callback is the job's last owner: the job and the arguments go
                    // once `done` has the outcome.
                    std::unique_ptr<Job> jj(static_cast<Job*>(d));
                    GError* raw = nullptr;
                    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, &raw));
                    GErrorPtr e(raw);
                    // Stays empty on success. The reply's own values are dropped, so callers learn
                    // only whether the call worked.
                    std::optional<std::string> why;
                    if (e) why = e->message;
                    jj->done(why);
                  },
                  j.release());
            },
            job);
}

Plugin make_notification_plugin() {
  Plugin p;
  p.key = "notification";
  // Desktop notifications need no permission here: every permission query answers granted.
  p.commands["is_permission_granted"] = [](CommandRequest& req) { req.resolve(true); };
  p.commands["request_permission"] = [](CommandRequest& req) { req.resolve("granted"); };
  p.commands["permission_state"] = [](CommandRequest& req) { req.resolve("granted"); };
  p.commands["check_permissions"] = [](CommandRequest& req) { req.resolve({{"display", "granted"}}); };
  // One handler for both notify and show. It answers the page only when the notification server
  // has replied, or when the bus or the call has failed.
  auto notify = [](CommandRequest& req) {
    auto options = req.arg<nlohmann::json>("options");
    if (!options) return req.reject(options.error());
    if (!options->is_object()) return req.reject("notification options must be an object");
    // A missing title or body counts as empty text, not as an error.
    const std::string title = options->value("title", "");
    const std::string body = options->value("body", "");
    if (title.size() > max_notification_text || body.size() > max_notification_text)
      return req.reject("notification text is too long");
    const std::string app_name = req.app().config().product_name;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The hint names the program's desktop entry, by which a notification server can tell whose
    // notification it is.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(req.app().config().identifier.c_str()));
    // In the order Notify expects: 0 replaces no earlier notification, the empty string gives no
    // icon, and -1 leaves the display time to the server. g_variant_new also consumes both
    // builders, so neither needs clearing.
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(),
                                   body.c_str(), &actions, &hints, -1);
    // The answer comes after this handler has returned, so the request moves to the heap; it is
    // shared because std::function needs a callable it can copy. Read what is needed from `req`
    // before this line: afterwards only `owned` may be used.
    auto owned = std::make_shared<CommandRequest>(std::move(req));
    session_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 "org.freedesktop.Notifications", "Notify", args,
                 [owned](std::optional<std::string> why) {
                   if (why) {
                     PALV_WARN(log_target, "showing a notification failed", {"err", *why});
                     owned->reject("Couldn't show the notification: " + *why);
                   } else {
                     // The id the server gave the notification is not passed on; the page gets
                     // null.
                     owned->resolve(nullptr);
                   }
                 });
  };
  p.commands["notify"] = notify;
  p.commands["show"] = notify;
  // The rest exist for phones and notification centres; here they change nothing.
  for (const char* name : {"get_active", "get_pending", "list_channels"})
    p.commands[name] = [](CommandRequest& req) { req.resolve(nlohmann::json::array()); };
  for (const char* name : {"batch", "cancel", "create_channel", "delete_channel",
                           "register_action_types", "register_listener", "remove_active"})
    p.commands[name] = [](CommandRequest& req) { req.resolve(nullptr); };
  return p;
}

Plugin make_opener_plugin() {
  Plugin p;
  p.key = "opener";
  // The checks run from cheap to specific: argument types, length, address_to_open, then the
  // caller's scopes. Each failure rejects and returns, so the opener is reached only when all have
  // passed.
  p.commands["open_url"] = [](CommandRequest& req) {
    auto url = req.arg<std::string>("url");
    if (!url) return req.reject(url.error());
    auto with = req.optional_arg<std::string>("with");
    if (!with) return req.reject(with.error());
    if (url->size() > max_url_length) return req.reject("the URL is too long");
    // From here on only the address that came out of this call counts: the scope check and the
    // opener see the same string, not the page's raw text. Keep it so, or what is checked and what
    // is opened could differ.
    auto address = address_to_open(*url);
    if (!address) return req.reject(address.error());
    // `with` counts for the scope check and for the message; open_external is given the address
    // alone.
    if (!opener_allows(req.scopes(), *address, *with)) {
      return req.reject("Not allowed to open url " + *address + (with->has_value() ? " with " + **with : ""));
    }
    // There is no in-app browser on the desktop: the system's handler opens the URL.
    if (!desktop::open_external(*address)) return req.reject("Failed to open url " + *address);
    req.resolve(nullptr);
  };
  // Asks the file manager on the session bus to select the item, and opens the parent folder when
  // that fails.
  p.commands["reveal_item_in_dir"] = [](CommandRequest& req) {
    auto path = req.arg<std::string>("path");
    if (!path) return req.reject(path.error());
    std::error_code ec;
    // A relative path is refused because it would depend on the program's working directory. The
    // error_code form of exists does not throw: a path that can't be examined gives false and is
    // reported as not existing.
    const std::filesystem::path file(*path);
    if (!file.is_absolute() || !std::filesystem::exists(file, ec))
      return req.reject("Failed to reveal " + *path + ": the path does not exist");
    GError* error = nullptr;
    const GChars uri(g_filename_to_uri(file.c_str(), nullptr, &error));
    const GErrorPtr failed(error);
    if (!uri) return req.reject("Failed to reveal " + *path + ": " + error_message(failed, "bad path"));
    const std::string file_uri = uri.get();
    GVariantBuilder items;
    // ShowItems takes an array of URIs; here it has one element. The second argument, a startup
    // id, is left empty.
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", file_uri.c_str());
    auto owned = std::make_shared<CommandRequest>(std::move(req));
    const std::string parent = file.parent_path().string();
    session_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                 "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
                 [owned, parent](std::optional<std::string> why) {
                   // A reply without an error settles the request; the folder is not opened as
                   // well.
                   if (!why) return owned->resolve(nullptr);
                   // No file manager on the bus: open the folder with its default handler.
                   const GChars dir(g_filename_to_uri(parent.c_str(), nullptr, nullptr));
                   // `dir` is null when the path can't be turned into a URI; the test comes first
                   // so that open_external never gets a null string.
                   const bool ok = dir && desktop::open_external(dir.get());
                   if (ok) return owned->resolve(nullptr);
                   // The page is told the file manager's error, not that of the fallback.
                   owned->reject("Failed to reveal the item: " + *why);
                 });
  };
  return p;
}

Plugin make_process_plugin() {
  Plugin p;
  p.key = "process";
  p.commands["restart"] = [](CommandRequest& req) {
    // Answer first, then restart: once the restart begins there may be no page left to take the
    // answer. The exit command keeps the same order.
    req.resolve(nullptr);
    req.app().restart();
  };
  p.commands["exit"] = [](CommandRequest& req) {
    // A missing code means 0. A code of the wrong type rejects the request and the program keeps
    // running.
    auto code = req.optional_arg<std::int32_t>("code");
    if (!code) return req.reject(code.error());
    req.resolve(nullptr);
    req.app().exit(code->value_or(0));
  };
  return p;
}

// ---- window ----

GtkWindow* caller_window(CommandRequest& req) {
  GtkWindow* w = desktop::find_window(req.caller().window_label);
  // A null result means the request has already been answered with this error. Callers must just
  // return and not resolve or reject it again.
  if (w == nullptr) req.reject("window " + req.caller().window_label + " not found");
  return w;
}

// GTK counts in logical pixels and the page is given physical ones, so sizes and positions are
// multiplied by this whole number on the way out. At a scale of 2 a window of 800 by 600 is
// reported as 1600 by 1200.
int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// Gives JSON null for no monitor, so the queries can pass on GDK's answer untested.
nlohmann::json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle g, work;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  // Here the factor is the monitor's own, not that of the asking window; the two can differ when
  // monitors have different scales.
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
          {"size", {{"width", g.width * s}, {"height", g.height * s}}},
          {"position", {{"x", g.x * s}, {"y", g.y * s}}},
          {"workArea",
           {{"position", {{"x", work.x * s}, {"y", work.y * s}}},
            {"size", {{"width", work.width * s}, {"height", work.height * s}}}}},
          {"scaleFactor", s}};
}

// A window that is not realized has no GdkWindow yet. The empty state then makes each flag tested
// on it, such as minimized or fullscreen, read as false.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState{};
}

using WindowQuery = std::function<nlohmann::json(GtkWindow*)>;

Plugin make_window_plugin() {
  Plugin p;
  p.key = "window";
  // Queries that need nothing but the calling window; the loop below turns each into a command
  // under the same name. They run on the GTK window directly, so they belong on the main thread.
  // To add one, give it a name and a function that returns JSON. A few are not measured:
  // is_minimizable is a constant, and is_maximizable follows the resizable flag.
  const std::map<std::string, WindowQuery> queries = {
      {"inner_size", [](GtkWindow* w) -> nlohmann::json {
         int width = 0, height = 0;
         gtk_window_get_size(w, &width, &height);
         return {{"width", width * scale_of(w)}, {"height", height * scale_of(w)}};
       }},
      {"outer_size", [](GtkWindow* w) -> nlohmann::json {
         // Zeroed because the extents are filled in only when a GdkWindow exists; before that the
         // size is 0 by 0. The extents include the window manager's frame, which inner_size leaves
         // out.
         GdkRectangle r{};
         if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(gw, &r);
         return {{"width", r.width * scale_of(w)}, {"height", r.height * scale_of(w)}};
       }},
      {"inner_position", [](GtkWindow* w) -> nlohmann::json {
         int x = 0, y = 0;
         gtk_window_get_position(w, &x, &y);
         return {{"x", x * scale_of(w)}, {"y", y * scale_of(w)}};
       }},
      {"outer_position", [](GtkWindow* w) -> nlohmann::json {
         GdkRectangle r{};
         if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(gw, &r);
         return {{"x", r.x * scale_of(w)}, {"y", r.y * scale_of(w)}};
       }},
      {"scale_factor", [](GtkWindow* w) -> nlohmann::json { return scale_of(w); }},
      {"is_maximized", [](GtkWindow* w) -> nlohmann::json { return gtk_window_is_maximized(w) != 0; }},
      {"is_minimized", [](GtkWindow* w) -> nlohmann::json { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
      {"is_fullscreen", [](GtkWindow* w) -> nlohmann::json { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
      {"is_focused", [](GtkWindow* w) -> nlohmann::json { return gtk_window_is_active(w) != 0; }},
      {"is_decorated", [](GtkWindow* w) -> nlohmann::json { return gtk_window_get_decorated(w) != 0; }},
      {"is_resizable", [](GtkWindow* w) -> nlohmann::json { return gtk_window_get_resizable(w) != 0; }},
      {"is_maximizable", [](GtkWindow* w) -> nlohmann::json { return gtk_window_get_resizable(w) != 0; }},
      {"is_minimizable", [](GtkWindow*) -> nlohmann::json { return true; }},
      {"is_closable", [](GtkWindow* w) -> nlohmann::json { return gtk_window_get_deletable(w) != 0; }},
      {"is_visible", [](GtkWindow* w) -> nlohmann::json { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; }},
      {"is_enabled", [](GtkWindow* w) -> nlohmann::json { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0; }},
      {"is_always_on_top", [](GtkWindow* w) -> nlohmann::json { return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0; }},
      {"title", [](GtkWindow* w) -> nlohmann::json {
         const char* t = gtk_window_get_title(w);
         return t ? t : "";
       }},
      {"theme", [](GtkWindow*) -> nlohmann::json {
         // Dark by either sign: the setting that prefers dark themes, or a theme name with "dark"
         // in it. Adwaita-dark is reported as dark even with the setting off.
         gboolean dark = FALSE;
         gchar* raw_name = nullptr;
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                      "gtk-theme-name", &raw_name, nullptr);
         // g_object_get hands out a copy of the string, which this owner frees. It may be null,
         // hence the test before the search.
         const GChars name(raw_name);
         const bool named_dark = name && std::string_view(name.get()).find("dark") != std::string_view::npos;
         return dark || named_dark ? "dark" : "light";
       }},
      {"current_monitor", [](GtkWindow* w) -> nlohmann::json {
         // Without a GdkWindow there is no monitor to ask for, and the answer is null.
         GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         return monitor_json(gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr);
       }},
      {"primary_monitor", [](GtkWindow* w) -> nlohmann::json {
         return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w))));
       }},
      {"available_monitors", [](GtkWindow* w) -> nlohmann::json {
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         auto out = nlohmann::json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         return out;
       }},
      {"cursor_position", [](GtkWindow* w) -> nlohmann::json {
         GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
         int x = 0, y = 0;
         // With no seat or no pointer the position stays 0, 0; the request is not rejected.
         if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
           gdk_device_get_position(pointer, nullptr, &x, &y);
         return {{"x", x * scale_of(w)}, {"y", y * scale_of(w)}};
       }},
      {"get_all_windows", [](GtkWindow*) -> nlohmann::json { return desktop::window_labels(); }},
      {"activity_name", [](GtkWindow*) -> nlohmann::json { return nullptr; }},
      {"scene_identifier", [](GtkWindow*) -> nlohmann::json { return nullptr; }},
  };
  for (const auto& [name, query] : queries) {
    // The function is copied into the command because the map ends with this call while the
    // commands live on. When the window is not found, caller_window has rejected the request and
    // the query does not run.
    p.commands[name] = [query](CommandRequest& req) {
      if (GtkWindow* w = caller_window(req)) req.resolve(query(w));
    };
  }
  p.commands["monitor_from_point"] = [](CommandRequest& req) {
    GtkWindow* w = caller_window(req);
    if (w == nullptr) return;
    auto x = req.arg<double>("x");
    if (!x) return req.reject(x.error());
    auto y = req.arg<double>("y");
    if (!y) return req.reject(y.error());
    // The reverse of the other queries: the page sends physical pixels and GDK wants logical ones.
    // At a scale of 2, x = 2001.7 is cut to 2001 and then divided to 1000. The scale is the
    // calling window's, and a point outside all monitors gives one close to it.
    const int s = scale_of(w);
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    req.resolve(monitor_json(gdk_display_get_monitor_at_point(d, static_cast<int>(*x) / s, static_cast<int>(*y) / s)));
  };
  p.commands["internal_toggle_maximize"] = [](CommandRequest& req) {
    GtkWindow* w = caller_window(req);
    if (w == nullptr) return;
    // Both calls only ask the window manager, so the answer can reach the page before the window
    // has changed.
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    req.resolve(nullptr);
  };
  p.commands["start_dragging"] = [](CommandRequest& req) {
    GtkWindow* w = caller_window(req);
    if (w == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // The position goes to GTK unscaled, since the move call takes root coordinates in logical
    // pixels.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the primary one, taken as the button being held. From here the window manager
    // moves the window; the request is answered at once, not when the drag ends.
    gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
    req.resolve(nullptr);
  };
  return p;
}

}  // namespace

Plugin notification_plugin() { return make_notification_plugin(); }
Plugin opener_plugin() { return make_opener_plugin(); }
Plugin process_plugin() { return make_process_plugin(); }

// Only the window plug-in is put in here. The notification, opener and process ones come from the
// functions above and are not added by this builder.
AppBuilder desktop_builder() {
  AppBuilder builder;
  builder.plugin(make_window_plugin());
  return builder;
}

}  // namespace palv::fw
