// The floor under the client's start-up: a bare WebKitGTK window, linked only against
// webkit2gtk and gtk, made as the framework makes its own (an ephemeral website data manager as
// a driven start has, a page served from a custom scheme registered as secure and
// CORS-enabled, the same view settings and compositing choice, the window's size and background
// colour) and showing a tiny local page. bench/window_perf.mjs starts it beside the client and reads its figures.
//
// It prints, each as one line on stdout, in ms since the epoch:
//   bare drawn <ms>                      the window's first draw
//   bare page {"origin":…,"load":…,"fcp":…}  the page's time origin (ms since the epoch), its
//                                        load event's end and first contentful paint (ms from
//                                        that origin)
// and then ends. It gives up after 60 s (exit status 1) should the page never report.

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char page_html[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title>"
    "<style>body{margin:0;font:16px sans-serif;background:#f7f6f2;color:#1c1b19}"
    "main{padding:48px}</style></head>"
    "<body><main><h1>Welcome</h1><p>A bare WebKitGTK window.</p></main>"
    "<script>"
    "const read = () => {"
    "  const nav = performance.getEntriesByType('navigation')[0];"
    "  const fcp = performance.getEntriesByName('first-contentful-paint')[0];"
    "  if (!nav || !nav.loadEventEnd || !fcp) return false;"
    "  window.webkit.messageHandlers.bare.postMessage(JSON.stringify("
    "    { origin: performance.timeOrigin, load: nav.loadEventEnd, fcp: fcp.startTime }));"
    "  return true;"
    "};"
    "const timer = setInterval(() => { if (read()) clearInterval(timer); }, 20);"
    "</script></body></html>";

// The framework's compositing choice (framework/gtk/compositing_policy.hpp): no GL compositing
// where the only GL is a software renderer, unless PALV_WEBVIEW_COMPOSITING says otherwise.
static WebKitHardwareAccelerationPolicy compositing_policy(void) {
  const char* forced = g_getenv("PALV_WEBVIEW_COMPOSITING");
  if (forced != NULL && strcmp(forced, "always") == 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (forced != NULL && strcmp(forced, "never") == 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software != NULL && software[0] != '\0' && strcmp(software, "0") != 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  gboolean render_node = FALSE;
  GDir* dri = g_dir_open("/dev/dri", 0, NULL);
  for (const char* name; dri != NULL && (name = g_dir_read_name(dri)) != NULL;)
    render_node = render_node || g_str_has_prefix(name, "renderD");
  if (dri != NULL) g_dir_close(dri);
  return render_node ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

static double now_ms(void) { return (double)g_get_real_time() / 1000.0; }

static void serve_page(WebKitURISchemeRequest* request, gpointer user) {
  (void)user;
  GInputStream* stream = g_memory_input_stream_new_from_data(page_html, sizeof page_html - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof page_html - 1, "text/html");
  g_object_unref(stream);
}

static gboolean on_first_draw(GtkWidget* window, cairo_t* cr, gpointer user) {
  (void)cr;
  (void)user;
  printf("bare drawn %.3f\n", now_ms());
  fflush(stdout);
  g_signal_handlers_disconnect_by_func(window, (gpointer)on_first_draw, NULL);
  return FALSE;
}

static gboolean on_page_message(WebKitUserContentManager* content, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer user) {
  (void)content;
  (void)reply;
  (void)user;
  char* text = jsc_value_to_string(message);
  printf("bare page %s\n", text);
  fflush(stdout);
  g_free(text);
  gtk_main_quit();
  return FALSE;  // WebKit answers the page's promise
}

static gboolean give_up(gpointer user) {
  fprintf(stderr, "bare_window: the page did not report its timing\n");
  *(int*)user = 1;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_page_message),
                   NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", NULL);

  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                     "user-content-manager", content, NULL));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, compositing_policy());
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings,
                                                  g_getenv("PALV_MOCK_CAPTURE_DEVICES") != NULL);
  const GdkRGBA canvas = {0xf7 / 255.0, 0xf6 / 255.0, 0xf2 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &canvas);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 750);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "draw", G_CALLBACK(on_first_draw), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  int status = 0;
  g_timeout_add_seconds(60, give_up, &status);
  gtk_main();
  return status;
}
