/*
 * Runs a watch script in each document a view commits and logs the JSON text it returns.
 * log_page_timing hooks load-changed, on_committed starts the script for one document, and
 * on_timing gets its result later from the main loop. The label's text is handed along as a fresh
 * copy at each step, because each step outlives the one before.
 */
#include "framework/gtk/page_timing.hpp"

#include <glib.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace palv::fw::desktop {
namespace {

constexpr const char* timing_world = "palvenor-timing";

// An async function's body: `ready` is the variable's text.
constexpr const char* timing_watch = R"js(
  let selectors = [];
  try { const list = JSON.parse(ready); if (Array.isArray(list)) selectors = list.filter((s) => typeof s === "string"); } catch {}
  const out = { origin: performance.timeOrigin };
  const matched = () => selectors.length > 0 && selectors.every((s) => { try { return document.querySelector(s); } catch { return false; } });
  const readyAt = new Promise((resolve) => {
    if (selectors.length === 0) return resolve(undefined);
    if (matched()) return resolve(performance.now());
    const watch = new MutationObserver(() => { if (matched()) { watch.disconnect(); resolve(performance.now()); } });
    watch.observe(document, { childList: true, subtree: true, attributes: true });
  }).then((t) => { out.ready = t; });
  const deadline = performance.now() + 60000;
  for (;;) {
    const nav = performance.getEntriesByType("navigation")[0];
    const fcp = performance.getEntriesByName("first-contentful-paint")[0];
    if (nav && nav.loadEventEnd) out.load = nav.loadEventEnd;
    if (fcp) out.fcp = fcp.startTime;
    const readyDone = selectors.length === 0 || out.ready !== undefined;
    if ((out.load !== undefined && out.fcp !== undefined && readyDone) || performance.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  void readyAt;
  // The page's own marks by then (its start-up steps), in ms from the origin.
  const marks = performance.getEntriesByType("mark");
  if (marks.length > 0) out.marks = Object.fromEntries(marks.map((m) => [m.name, Math.round(m.startTime * 10) / 10]));
  return JSON.stringify(out);
)js";

// Runs once for each started script, with a result or an error, and so is the place where the
// label copy made by on_committed is freed.
void on_timing(GObject* source, GAsyncResult* result, gpointer user) {
  std::unique_ptr<std::string> label(static_cast<std::string*>(user));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    // A document replaced before its first screen (a reload) ends its watch this way.
    spdlog::debug("window {} page timing: {}", *label, error != nullptr ? error->message : "no result");
    g_clear_error(&error);
    return;
  }
  // The script returns finished JSON text, so it goes into the log unparsed.
  gchar* text = jsc_value_to_string(value);
  spdlog::info("window {} page timing {}", *label, text != nullptr ? text : "null");
  g_free(text);
  g_object_unref(value);
}

void on_committed(WebKitWebView* view, WebKitLoadEvent event, gpointer user) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Read afresh at each commit. The script takes only an array of strings: a value of 1 parses but
  // is no array, so there are no selectors and the line has no ready.
  const char* ready = g_getenv("PALV_LOG_PAGE_TIMING");
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "ready", g_variant_new_string(ready != nullptr ? ready : "[]"));
  // The script may still be waiting when the view's handler and its label are gone, so the call
  // gets a copy of its own. The ended builder is a floating variant that the call takes over.
  webkit_web_view_call_async_javascript_function(view, timing_watch, -1, g_variant_builder_end(&args), timing_world,
                                                 nullptr, nullptr, on_timing,
                                                 new std::string(*static_cast<const std::string*>(user)));
}

}  // namespace

void log_page_timing(WebKitWebView* view, const std::string& label) {
  if (g_getenv("PALV_LOG_PAGE_TIMING") == nullptr) return;
  // The closure owns this copy and deletes it when the handler is disconnected, at the latest with
  // the view.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_committed), new std::string(label),
                        +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                        GConnectFlags{});
}

}  // namespace palv::fw::desktop
