/*
 * Lays a hidden label over a web view and fills it from the view's own hover signal.
 * with_link_status builds the overlay once and connects the handler; after that WebKit's
 * mouse-target-changed signal alone drives the label, which the handler shows over a link and
 * hides elsewhere. The label pointer is the only state the two share.
 */
#include "framework/gtk/link_status.hpp"

#include <string>

namespace palv::fw::desktop {
namespace {

// A very long address is cut in its middle: its scheme, host and end stay readable.
constexpr int max_status_chars = 120;

constexpr const char* status_css =
    "#palv-link-status { background-color: rgba(32, 33, 36, 0.92); color: #f1f3f4; padding: 3px 8px;"
    " border-top-right-radius: 4px; font-size: 12px; }";

void on_mouse_target_changed(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer user) {
  auto* label = GTK_LABEL(user);
  const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  // The signal also comes when the pointer leaves a link: that hit has no link, so uri is null and
  // the label goes.
  if (uri == nullptr || *uri == '\0') {
    gtk_widget_hide(GTK_WIDGET(label));
    return;
  }
  // Plain text, never markup: the address comes from the page.
  gtk_label_set_text(label, uri);
  gtk_widget_show(GTK_WIDGET(label));
}

}  // namespace

GtkWidget* with_link_status(WebKitWebView* view) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_widget_set_name(label, link_status_name);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), max_status_chars);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_widget_set_valign(label, GTK_ALIGN_END);
  gtk_widget_set_no_show_all(label, TRUE);  // shown only while a link is hovered
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, status_css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider, so this one can go at once.
  g_object_unref(css);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), label);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), label, TRUE);
  // The handler gets a bare pointer without a reference, so the label must live as long as the
  // view can emit.
  g_signal_connect(view, "mouse-target-changed", G_CALLBACK(on_mouse_target_changed), label);
  return overlay;
}

}  // namespace palv::fw::desktop
