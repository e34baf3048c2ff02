// The desktop runner: one GTK window with a WebKit view per entry of the window table. The page
// comes from the embedded assets over the "palvenor" scheme (secure, CORS-enabled, one stable
// origin), and reaches native commands through a script message handler that accepts messages
// only from the application's own top-level document.

#include "framework/run.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <vector>

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include "core/logging.hpp"
#include "framework/gtk/compositing_policy.hpp"
#include "framework/gtk/desktop.hpp"
#include "framework/gtk/handles.hpp"
#include "framework/gtk/link_status.hpp"
#include "framework/gtk/page_timing.hpp"
#include "framework/gtk/view_guards.hpp"
#include "framework/link_policy.hpp"
#include "framework/log_target.hpp"
#include "framework/page_batch.hpp"
#include "framework/page_message.hpp"
#include "framework/page_recovery.hpp"
#include "framework/updater/updater.hpp"

extern "C" const char* palv_fw_internals_js();

namespace palv::fw {
namespace {

constexpr std::size_t max_message_bytes = 64u << 20;
// Messages waiting for a page busy with a batch: a command reply that would take it past
// this fails its command instead (a reply alone always goes). The gateway events and terminal
// output wait on their own side, each under a bound of its own.
constexpr std::size_t waiting_reply_cap_bytes = 64u << 20;
constexpr std::string_view page_message_too_large = "page message is larger than 64 MiB";
constexpr std::string_view busy_page_reply_error = "the window is too busy to take this command's reply";
// The address of the error page shown once the page stopped too often.
constexpr std::string_view page_stopped_path = "/page-stopped";

std::string js_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// One window's page as the framework sees it. Posts come from any thread; they are queued in
// order and handed to the page on the main thread in batches, one batch in the page at a time,
// over one long-lived channel: the page keeps one script message with a reply waiting here (a
// "pull"), and the native side answers it with everything queued by then. What is posted while
// the page runs a batch waits here and goes in the next; the page pulls again once it has run
// the batch. A batch's taken signals go as it is handed to the page, so that a sender pacing
// itself on them (the gateway events, a terminal's output) puts its next messages here while
// the page runs it, and the next pull is answered at once; how much a sender has out here is
// its own limit.
// An answer to the page is one IPC message (the reply to its pull), where an evaluated script
// was two (the script, its result back) and a parse and compile of the script in the page.
class WebPage final : public PageConnection, public std::enable_shared_from_this<WebPage> {
 public:
  explicit WebPage(std::string label) : label_(std::move(label)) {}
  ~WebPage() override { drop_pull(); }

  const std::string& window_label() const override { return label_; }
  std::uint64_t generation() const override {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  bool post(std::uint64_t generation, PageMessage message) override {
    const bool is_reply = message.kind == PageMessage::Kind::reply;
    // A reply refused for room is not rendered first: its rendering alone is at least its size.
    const bool refused_unrendered = is_reply && [&] {
      std::lock_guard lock(mutex_);
      return !queued_.empty() && queued_.size() + rendered_size_floor(message) > waiting_reply_cap_bytes;
    }();
    std::string line = refused_unrendered ? std::string() : render(message);
    std::lock_guard lock(mutex_);
    if (generation != generation_ || closed_) return false;
    // A reply refused before rendering stays refused: the queue may have drained meanwhile, but
    // the reply was never rendered, and an empty line would leave its caller waiting for ever.
    if (refused_unrendered ||
        (is_reply && !queued_.empty() && queued_.size() + line.size() > waiting_reply_cap_bytes)) {
      if (refused_replies_++ == 0) {
        PALV_WARN(log_target, "the page is not taking command replies fast enough; failing new ones",
                  {"window", label_}, {"bytes_waiting", queued_.size()});
      }
      line = render(busy_reply(message.id));
    }
    queued_.add(line, std::move(message.taken));
    // Everything posted in one turn of the main loop goes in one batch.
    if (!scheduled_ && !in_page_) {
      scheduled_ = true;
      std::weak_ptr<WebPage> weak = weak_from_this();
      desktop::post_to_main([weak] {
        if (auto self = weak.lock()) self->flush();
      });
    }
    return true;
  }

  // Main thread.
  void set_view(WebKitWebView* view) { view_ = view; }
  void new_document() {
    std::vector<TakenSignal> dropped;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      queued_.clear(dropped);
      in_page_ = false;
    }
    // A pull still held came from the document that is gone.
    drop_pull();
  }
  void close() {
    std::vector<TakenSignal> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queued_.clear(dropped);
      in_page_ = false;
    }
    drop_pull();
    view_ = nullptr;
  }

  // Main thread: the page's pull. The page has run the batch it had (if any) and takes the next
  // one through `reply` (referenced here), whose values are made in `context`.
  void pull(WebKitScriptMessageReply* reply, JSCContext* context) {
    drop_pull();
    held_ = webkit_script_message_reply_ref(reply);
    held_context_.reset(JSC_CONTEXT(g_object_ref(context)));
    {
      std::lock_guard lock(mutex_);
      in_page_ = false;
    }
    flush();
  }

 private:
  // The failure that stands in for a reply the page has no room for.
  static PageMessage busy_reply(std::uint64_t id) {
    PageMessage m;
    m.kind = PageMessage::Kind::reply;
    m.id = id;
    m.ok = false;
    m.body = Body::from_json_text(js_string(busy_page_reply_error));
    return m;
  }

  // No rendering of `m` is shorter than this: its body as base64 or as JSON text.
  static std::size_t rendered_size_floor(const PageMessage& m) {
    return m.body.is_bytes ? (m.body.bytes.size() + 2) / 3 * 4 : m.body.json.size();
  }

  // One message as the five items of a batch's flat JSON array (see internals.js): kind, id,
  // ok or channel index, encoding, and the body: a JSON body as it is, parsed with the batch
  // (a second parse of it as a string cost the page as much again in a flood), bytes as base64.
  // A vouched body is not scanned again here (for a 3.6 MB gateway reply the scan took 37 ms on
  // the gateway thread, the copy 0.33 ms); an unvouched one that is not valid JSON goes as a
  // string, so that it fails on its own in the page, not the whole batch.
  static std::string render(const PageMessage& m) {
    std::string line = m.kind == PageMessage::Kind::reply ? "\"r\"," : "\"c\",";
    line += std::to_string(m.id);
    line += ',';
    if (m.kind == PageMessage::Kind::reply) {
      line += m.ok ? "true" : "false";
    } else {
      line += m.index ? std::to_string(*m.index) : std::string("null");
    }
    if (m.body.is_bytes) {
      GChars b64(g_base64_encode(m.body.bytes.data(), m.body.bytes.size()));
      line += ",\"b\",\"";
      line += b64.get();
      line += '"';
    } else if (m.body.vouched || nlohmann::json::accept(m.body.json)) {
      line += ",\"v\",";
      line += m.body.json;
    } else {
      line += ",\"j\",";
      line += js_string(m.body.json);
    }
    return line;
  }

  void drop_pull() {
    // Unanswered, WebKit answers it with undefined; the page it came from is gone or going.
    if (held_ != nullptr) webkit_script_message_reply_unref(held_);
    held_ = nullptr;
    held_context_.reset();
  }

  // Main thread: hands what waits to the page when it holds a pull.
  void flush() {
    PendingBatch::Taken batch;
    {
      std::lock_guard lock(mutex_);
      scheduled_ = false;
      // The page's next pull sends what waits.
      if (in_page_ || held_ == nullptr || view_ == nullptr || queued_.empty()) return;
      batch = queued_.take();
      if (refused_replies_ > 0) {
        PALV_WARN(log_target, "the page is taking replies again", {"window", label_},
                  {"failed_while_busy", refused_replies_});
        refused_replies_ = 0;
      }
      in_page_ = true;
    }
    const GRef<JSCValue> value(jsc_value_new_string(held_context_.get(), batch.text.c_str()));
    batch.text = std::string();
    WebKitScriptMessageReply* reply = std::exchange(held_, nullptr);
    held_context_.reset();
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
    batch.signals.clear();  // the page has it: its senders may send the next meanwhile
  }

  const std::string label_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 1;
  PendingBatch queued_;
  bool scheduled_ = false;
  bool in_page_ = false;  // a batch was handed to the page, which has not pulled again since
  std::size_t refused_replies_ = 0;  // failed for want of room since the page last caught up
  bool closed_ = false;
  // Main thread only.
  WebKitWebView* view_ = nullptr;
  WebKitScriptMessageReply* held_ = nullptr;  // the page's pull, while it waits
  GRef<JSCContext> held_context_;
};

struct WindowHost;

struct Runner {
  std::optional<App> app;
  RunOptions options;
  std::string token;
  GRef<WebKitWebContext> context;
  std::map<std::string, std::unique_ptr<WindowHost>, std::less<>> windows;
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  bool quitting = false;
  bool message_is_js_result = false;
  // The program file as it was named at start: a restart after a self-update runs the file
  // now at that path, where /proc/self/exe would still name the replaced one.
  std::filesystem::path program;
};

Runner* g_runner = nullptr;  // main thread; set while run() runs

struct WindowHost {
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GRef<WebKitUserContentManager> content;
  std::shared_ptr<WebPage> page;
  PageRecovery recovery;
  guint reload_source = 0;
  gulong first_draw = 0;  // the handler that logs the window's first draw, until it ran
  bool gave_up = false;
};

std::string page_url(const WindowConfig& config) {
  std::string url = config.url;
  if (!url.starts_with("/")) url.insert(url.begin(), '/');
  return std::string(app_origin) + url;
}

void quit_loop() {
  if (g_runner == nullptr || g_runner->quitting) return;
  g_runner->quitting = true;
  gtk_main_quit();
}

// ---- the custom scheme: embedded assets ----

void finish_not_found(WebKitURISchemeRequest* request) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Main thread: answers `request` with `answer` (not found when none).
void finish_asset(WebKitURISchemeRequest* request, std::optional<AssetResponse> answer) {
  if (!answer) return finish_not_found(request);
  const auto size = static_cast<gint64>(answer->body.size());
  // The stream reads the body where it is: no copy of it.
  auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
  GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); }, body));
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The asset is looked up and decompressed on the blocking pool, so that the page's requests
// at start (a dozen modules, style sheets and fonts) decompress side by side and the main
// thread only answers them. The request is held, and let go, on the main thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  try {
    if (g_runner == nullptr || !g_runner->app) return finish_not_found(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_app_origin(uri)) return finish_not_found(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const App& app = *g_runner->app;
    auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    asio::post(app.handle().blocking_executor(), [&app, held, path = std::string(path ? path : "/")] {
      std::optional<AssetResponse> answer;
      try {
        answer = serve_asset(app.assets(), app.context().config, path);
      } catch (const std::exception& e) {
        PALV_ERROR(log_target, "serving an asset failed", {"err", e.what()});
      }
      desktop::post_to_main([held, answer = std::move(answer)]() mutable {
        GRef<WebKitURISchemeRequest> owned(held);
        finish_asset(held, std::move(answer));
      });
    });
  } catch (const std::exception& e) {
    PALV_ERROR(log_target, "serving an asset failed", {"err", e.what()});
    finish_not_found(request);
  }
}

// ---- page → native ----

JSCValue* message_value(gpointer arg) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (g_runner != nullptr && g_runner->message_is_js_result)
    return webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(arg));
#pragma GCC diagnostic pop
  return static_cast<JSCValue*>(arg);
}

// A page message's text. One over the size limit keeps only its start, enough to answer the
// call it carries.
struct PageText {
  std::string text;
  bool over_limit = false;
};
std::optional<PageText> message_text(JSCValue* value) {
  constexpr std::size_t kept_of_refused = 256;
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  GChars text(jsc_value_to_string(value));
  if (!text) return std::nullopt;
  const std::size_t len = std::strlen(text.get());
  if (len > max_message_bytes) {
    PALV_WARN(log_target, "page message over the limit; refused", {"bytes", len});
    return PageText{std::string(text.get(), kept_of_refused), true};
  }
  return PageText{std::string(text.get(), len), false};
}

// A command from the page as a call: the message must carry the bridge token.
Result<Invoke> read_call(WindowHost& host, const std::string& text) {
  const char* current = webkit_web_view_get_uri(host.view);
  const bool is_local = current != nullptr && is_app_origin(current);
  return read_page_message(text, g_runner->token, is_local);
}

// A call the framework could not read (too deep, too large, not well-formed) is answered with
// the reason, when it is a call of the bridge script in the application's own document: its
// caller would otherwise wait for ever. False when the message is no such call.
bool refuse_unread_call(WindowHost& host, std::string_view text, const std::string& why) {
  const char* current = webkit_web_view_get_uri(host.view);
  if (current == nullptr || !is_app_origin(current)) return false;
  const auto id = refused_call_id(text, g_runner->token);
  if (!id) return false;
  g_runner->app->refuse(host.page, *id, why);
  return true;
}

// The call a page message carries, dispatched; one that cannot be read is refused in its
// place. False when the message is not a call of the bridge's own.
bool take_call(WindowHost& host, const PageText& text) {
  if (text.over_limit) return refuse_unread_call(host, text.text, std::string(page_message_too_large));
  auto call = read_call(host, text.text);
  if (!call) {
    PALV_WARN(log_target, "page message refused", {"err", call.error()});
    return refuse_unread_call(host, text.text, call.error());
  }
  g_runner->app->dispatch(host.page, std::move(call).value());
  return true;
}

void on_script_message(WebKitUserContentManager*, gpointer arg, gpointer user) {
  try {
    auto* host = static_cast<WindowHost*>(user);
    if (g_runner == nullptr || !g_runner->app || host->view == nullptr) return;
    auto text = message_text(message_value(arg));
    if (!text) return;
    take_call(*host, *text);
  } catch (const std::exception& e) {
    PALV_ERROR(log_target, "handling a page message failed", {"err", e.what()});
  }
}

// The page's pull: its bridge token, as text, or the first command the page sends after a
// batch, which carries the pull (the page's next round trip is then this one message). The
// command runs first: a reply it gives at once is queued while the page still holds its last
// batch, so it schedules no flush of its own and goes in the batch that answers this pull.
// Only the application's own document has the token.
gboolean on_pull_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer user) {
  const auto refuse = [reply](std::string_view why) {
    PALV_WARN(log_target, "the page's pull is refused", {"err", why});
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  };
  constexpr std::string_view no_token = "a pull from a document without the bridge token";
  try {
    auto* host = static_cast<WindowHost*>(user);
    if (g_runner == nullptr || !g_runner->app || host->view == nullptr) return FALSE;
    auto text = message_text(value);
    if (!text) return refuse(no_token);
    if (text->over_limit || text->text != g_runner->token) {
      if (!take_call(*host, *text)) return refuse(no_token);
    }
    const char* current = webkit_web_view_get_uri(host->view);
    if (current == nullptr || !is_app_origin(current)) return refuse(no_token);
    host->page->pull(reply, jsc_value_get_context(value));
  } catch (const std::exception& e) {
    PALV_ERROR(log_target, "handling the page's pull failed", {"err", e.what()});
  }
  return TRUE;
}

// A driven start only: a bare script message answered at once with its own value, WebKit's own
// round trip, against which a benchmark sets the bridge's.
gboolean on_echo_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// ---- permissions ----

// The composer's voice input asks for the microphone. Only an audio-only capture asked by the
// application's own page is allowed; every other request (camera, screen, location, pages of
// other origins) is denied.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* current = webkit_web_view_get_uri(view);
  if (current != nullptr && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (page_may_capture(current, webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                         webkit_user_media_permission_is_for_video_device(media) != FALSE)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = request ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing but the application's own page is ever shown in this view.
  webkit_policy_decision_ignore(decision);
  const guint mods = webkit_navigation_action_get_modifiers(action);
  LinkActivation link;
  link.link_clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  link.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  link.button = webkit_navigation_action_get_mouse_button(action);
  link.ctrl = (mods & GDK_CONTROL_MASK) != 0;
  link.shift = (mods & GDK_SHIFT_MASK) != 0;
  link.meta = (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  link.alt = (mods & GDK_MOD1_MASK) != 0;
  if (opens_externally(uri, link)) {
    desktop::open_external(uri);
  } else {
    PALV_INFO(log_target, "navigation refused", {"uri", uri.substr(0, 200)});
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second view: new-window links are decided in decide-policy
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user) {
  auto* host = static_cast<WindowHost*>(user);
  if (g_runner == nullptr || !g_runner->app) return;
  if (event == WEBKIT_LOAD_COMMITTED && host->gave_up) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !std::string_view(uri).ends_with(page_stopped_path)) {
      // The user left the error page for the page again: a fresh round of reloads.
      host->gave_up = false;
      host->recovery.reset();
    }
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    host->page->new_document();
    g_runner->app->page_loaded(*host->page);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    PALV_DEBUG(log_target, "page loaded", {"window", host->label}, {"uri", uri ? uri : ""});
    if (g_runner->options.on_page_loaded) g_runner->options.on_page_loaded(host->label, uri ? uri : "");
  }
}

gboolean reload_page(gpointer user) {
  auto* host = static_cast<WindowHost*>(user);
  host->reload_source = 0;
  if (host->view != nullptr) webkit_web_view_reload(host->view);
  return G_SOURCE_REMOVE;
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer user) {
  auto* host = static_cast<WindowHost*>(user);
  if (host->reload_source != 0) return TRUE;
  const auto pause = host->recovery.on_ended(PageRecovery::Clock::now());
  if (!pause) {
    PALV_ERROR(log_target, "the page's web process ended too often in a row; showing the error page",
               {"ends", host->recovery.ends() + 1}, {"reason", static_cast<int>(reason)});
    host->gave_up = true;
    const std::string url = page_url(host->config);
    const std::string html = page_stopped_html(url);
    const std::string stopped = std::string(app_origin) + std::string(page_stopped_path);
    webkit_web_view_load_alternate_html(view, html.c_str(), stopped.c_str(), nullptr);
    return TRUE;
  }
  PALV_WARN(log_target, "the page's web process ended; reloading", {"reason", static_cast<int>(reason)},
            {"pause_ms", pause->count()});
  host->reload_source = g_timeout_add(static_cast<guint>(pause->count()), reload_page, host);
  return TRUE;
}

// The window's icon from a raw 32 x 32 RGBA image; anything else leaves the system's default.
void set_window_icon(GtkWindow* w, std::span<const std::uint8_t> rgba) {
  constexpr int side = 32;
  if (rgba.size() != static_cast<std::size_t>(side * side * 4)) return;
  GBytesPtr bytes(g_bytes_new_static(rgba.data(), rgba.size()));
  GRef<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
  gtk_window_set_icon(w, icon.get());
}

void on_window_destroy(GtkWidget*, gpointer user) {
  auto* host = static_cast<WindowHost*>(user);
  if (host->reload_source != 0) g_source_remove(host->reload_source);
  host->reload_source = 0;
  host->page->close();
  host->view = nullptr;
  host->window = nullptr;
  if (g_runner == nullptr) return;
  bool any = false;
  for (const auto& [label, w] : g_runner->windows) any = any || w->window != nullptr;
  if (!any) quit_loop();
}

// Whether the system asks for dark windows, as WebKit decides the page's
// prefers-color-scheme: the GTK setting, or a theme named as a dark variant.
bool system_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  GChars owned(theme);
  const std::string_view name = theme ? theme : "";
  return dark != FALSE || name.ends_with("-dark") || name.ends_with(":dark");
}

// The window and its view are painted in the page's background colour before the page has
// drawn anything, so that the first frame is the page's colour and not white.
void paint_first_frame(WindowHost& host) {
  const auto& colours = g_runner->options.first_frame;
  if (!colours) return;
  const Rgb colour = system_prefers_dark() ? colours->dark : colours->light;
  const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
  webkit_web_view_set_background_color(host.view, &rgba);
  char rule[64];
  std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", colour.r, colour.g, colour.b);
  GRef<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(host.window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The window's first draw goes to the framework's log: start-up is measured against it.
void log_first_draw(WindowHost& host) {
  host.first_draw = g_signal_connect(host.window, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer user) -> gboolean {
                                       auto* h = static_cast<WindowHost*>(user);
                                       PALV_INFO(log_target, "window drawn", {"window", h->label});
                                       g_signal_handler_disconnect(w, std::exchange(h->first_draw, 0));
                                       return FALSE;
                                     }),
                                     &host);
}

std::string internals_script(const std::string& label) {
  std::string s = palv_fw_internals_js();
  replace_all(s, "@PALV_TOKEN@", g_runner->token);
  replace_all(s, "@PALV_ROAD@", "windows");
  replace_all(s, "@PALV_PLATFORM@", PALV_PLATFORM_NAME);
  replace_all(s, "@PALV_SCHEME@", app_scheme);
  // Labels are checked to be plain text before they get here.
  replace_all(s, "\"@PALV_LABEL@\"", js_string(label));
  return s;
}

// The driver's session takes the application's own first window: no other view is made.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  if (g_runner == nullptr) return nullptr;
  for (auto& [label, w] : g_runner->windows)
    if (w->view != nullptr) return w->view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  if (g_runner == nullptr || !g_runner->app) return;
  const Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  const std::string name(automation_browser_name);
  webkit_application_info_set_name(info.get(), name.c_str());
  const auto& version = g_runner->app->context().config.version;
  webkit_application_info_set_version(info.get(), version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
  PALV_INFO(log_target, "a WebDriver session started");
}

std::unique_ptr<WindowHost> create_window(const WindowConfig& config) {
  auto host = std::make_unique<WindowHost>();
  host->label = config.label;
  host->config = config;
  host->page = std::make_shared<WebPage>(config.label);
  host->content.reset(webkit_user_content_manager_new());
  g_signal_connect(host->content.get(), "script-message-received::palvenor",
                   G_CALLBACK(on_script_message), host.get());
  webkit_user_content_manager_register_script_message_handler(host->content.get(), "palvenor");
  g_signal_connect(host->content.get(), "script-message-with-reply-received::palvenor_pull",
                   G_CALLBACK(on_pull_message), host.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(host->content.get(),
                                                                         "palvenor_pull", nullptr);
  if (g_runner->options.automation) {
    g_signal_connect(host->content.get(), "script-message-with-reply-received::palvenor_echo",
                     G_CALLBACK(on_echo_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(host->content.get(),
                                                                           "palvenor_echo", nullptr);
  }
  const std::string allow = std::string(app_origin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string source = internals_script(config.label);
  const Owned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
  webkit_user_content_manager_add_script(host->content.get(), script.get());

  // Whether a WebDriver may drive the view can only be set when it is made.
  host->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", g_runner->context.get(), "user-content-manager",
      host->content.get(), "is-controlled-by-automation",
      static_cast<gboolean>(g_runner->options.automation), nullptr));
  host->page->set_view(host->view);
  WebKitSettings* settings = webkit_web_view_get_settings(host->view);
  desktop::apply_compositing_policy(settings);
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const bool developer_tools = g_getenv("PALV_DEVTOOLS") != nullptr;
  webkit_settings_set_enable_developer_extras(settings, developer_tools);
  desktop::guard_context_menu(host->view, developer_tools);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, g_getenv("PALV_WEBVIEW_CONSOLE") != nullptr);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(
      settings, g_getenv("PALV_MOCK_CAPTURE_DEVICES") != nullptr);
  g_signal_connect(host->view, "decide-policy", G_CALLBACK(on_decide_policy), host.get());
  g_signal_connect(host->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(host->view, "create", G_CALLBACK(on_create), host.get());
  g_signal_connect(host->view, "load-changed", G_CALLBACK(on_load_changed), host.get());
  g_signal_connect(host->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   host.get());

  host->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(host->window);
  gtk_window_set_title(w, config.title.c_str());
  set_window_icon(w, g_runner->app->context().window_icon);
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_deletable(w, config.closable);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  gtk_window_set_accept_focus(w, config.focus);
  if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(host->window), desktop::with_link_status(host->view));
  paint_first_frame(*host);
  log_first_draw(*host);
  desktop::log_page_timing(host->view, host->label);
  g_signal_connect(host->window, "destroy", G_CALLBACK(on_window_destroy), host.get());
  if (g_runner->options.automation) {
    // The driver ends its session by closing the view; the program then ends as on a close.
    g_signal_connect(host->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer user) {
                       auto* h = static_cast<WindowHost*>(user);
                       if (h->window != nullptr) gtk_widget_destroy(h->window);
                     }),
                     host.get());
  }
  return host;
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> args;
  std::string all = ss.str(), cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

void restart_process() {
  auto args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = g_runner != nullptr && !g_runner->program.empty()
                                  ? g_runner->program.string()
                                  : std::string("/proc/self/exe");
  ::execv(program.c_str(), argv.data());
  PALV_ERROR(log_target, "restarting the application failed", {"program", program}, {"err", std::strerror(errno)});
}

}  // namespace

namespace desktop {

GtkWindow* find_window(std::string_view label) {
  if (g_runner == nullptr) return nullptr;
  auto it = g_runner->windows.find(label);
  if (it == g_runner->windows.end() || it->second->window == nullptr) return nullptr;
  return GTK_WINDOW(it->second->window);
}

std::vector<std::string> window_labels() {
  std::vector<std::string> out;
  if (g_runner == nullptr) return out;
  for (const auto& [label, w] : g_runner->windows)
    if (w->window != nullptr) out.push_back(label);
  return out;
}

bool open_external(const std::string& uri) {
  if (g_runner != nullptr && g_runner->options.open_external) return g_runner->options.open_external(uri);
  GError* raw_error = nullptr;
  // The system's handler for the address's scheme; never a shell.
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error);
  const GErrorPtr error(raw_error);
  if (!ok) {
    PALV_WARN(log_target, "opening an address failed", {"path", uri.substr(0, 200)}, {"err", error_message(error, "unknown")});
  }
  return ok;
}

// GLib's main context hands `data` over under its own lock, which the thread sanitizer cannot
// see (GLib is built without it): the hand-over is told to it, or every posted value would
// look raced between the posting thread and the main thread.
void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
#if defined(__SANITIZE_THREAD__)
  __tsan_release(boxed);
#endif
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(data);
#endif
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          PALV_ERROR(log_target, "main-thread work failed", {"err", e.what()});
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace desktop

Result<int, std::string> run(App app, RunOptions options) {
  if (g_runner != nullptr) return err("the application is already running");
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open a display");
  for (const auto& w : app.context().config.windows) {
    for (char c : w.label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '/' || c == ':';
      if (!ok) return err("window label " + w.label + " has characters outside a-z, 0-9, -/:_");
    }
  }

  Runner runner;
  runner.app.emplace(std::move(app));
  runner.options = std::move(options);
  runner.token = new_bridge_token();
  if (auto program = updater::running_executable()) runner.program = std::move(program).value();
  g_runner = &runner;
  struct Reset {
    ~Reset() { g_runner = nullptr; }
  } reset;

  {
    GSignalQuery query{};
    // The signal exists once the class is initialised.
    const Owned<GTypeClass, g_type_class_unref> klass(
        static_cast<GTypeClass*>(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER)));
    const guint id = g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_signal_query(id, &query);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    runner.message_is_js_result =
        query.n_params > 0 &&
        (query.param_types[0] & ~G_SIGNAL_TYPE_STATIC_SCOPE) == WEBKIT_TYPE_JAVASCRIPT_RESULT;
#pragma GCC diagnostic pop
  }

  runner.app->set_loop(App::Loop{
      [](std::function<void()> fn) { desktop::post_to_main(std::move(fn)); },
      [&runner](int code) {
        runner.exit_code = code;
        desktop::post_to_main([] { quit_loop(); });
      },
      [&runner] {
        runner.restart = true;
        desktop::post_to_main([] { quit_loop(); });
      },
  });

  if (!runner.options.automation) {
    // WebKit opens an inspector port whenever this is set; only a driven test start keeps it.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  GRef<WebKitWebsiteDataManager> manager;
  if (runner.options.automation) {
    // A driven test leaves nothing in the user's page storage.
    manager.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    // The page's storage survives restarts: the data manager has folders of its own.
    const auto base =
        runner.options.data_dir.empty() ? std::filesystem::path(".") : runner.options.data_dir;
    const auto data = (base / "webview" / "data").string();
    const auto cache = (base / "webview" / "cache").string();
    manager.reset(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr));
  }
  runner.context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  if (runner.options.automation) {
    webkit_web_context_set_automation_allowed(runner.context.get(), TRUE);
    g_signal_connect(runner.context.get(), "automation-started",
                     G_CALLBACK(on_automation_started), nullptr);
    PALV_WARN(log_target, "this start is driven by a WebDriver session");
  }
  desktop::refuse_foreign_downloads(runner.context.get());
  const std::string scheme(app_scheme);
  webkit_web_context_register_uri_scheme(runner.context.get(), scheme.c_str(), on_scheme_request,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(runner.context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  for (const auto& config : runner.app->context().config.windows) {
    auto host = create_window(config);
    runner.app->attach_page(host->page);
    runner.windows.emplace(config.label, std::move(host));
  }

  // The page starts loading, and the window is shown, as soon as it exists: the web process
  // and the page's first requests start while the setup hook runs (the requests are answered
  // once the main loop runs, so the page meets no command before the hook is done).
  for (auto& [label, w] : runner.windows) {
    const std::string url = page_url(w->config);
    webkit_web_view_load_uri(w->view, url.c_str());
    if (w->config.visible) gtk_widget_show_all(w->window);
    if (w->config.maximized) gtk_window_maximize(GTK_WINDOW(w->window));
    if (w->config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w->window));
  }

  Status setup = runner.app->run_setup();
  if (!setup) {
    for (auto& [label, w] : runner.windows)
      if (w->window) gtk_widget_destroy(w->window);
    runner.app->shutdown();
    return err(setup.error());
  }

  if (!runner.quitting) gtk_main();

  for (auto& [label, w] : runner.windows) {
    if (w->window) gtk_widget_destroy(w->window);
  }
  runner.app->shutdown();
  if (runner.restart) restart_process();
  return runner.exit_code.load();
}

void terminate_page(const std::string& label) {
  if (g_runner == nullptr) return;
  auto it = g_runner->windows.find(label);
  if (it != g_runner->windows.end() && it->second->view != nullptr)
    webkit_web_view_terminate_web_process(it->second->view);
}

void snapshot_window(const std::string& label, const std::filesystem::path& png,
                     std::function<void(Status)> done) {
  if (g_runner == nullptr) return done(err("the application is not running"));
  auto it = g_runner->windows.find(label);
  if (it == g_runner->windows.end() || it->second->view == nullptr)
    return done(err("no window " + label));
  struct Job {
    std::filesystem::path png;
    std::function<void(Status)> done;
  };
  auto* job = new Job{png, std::move(done)};
  webkit_web_view_get_snapshot(
      it->second->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        GError* raw_error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (surface == nullptr) return j->done(err(std::string("snapshot failed: ") + error_message(error, "unknown")));
        const auto status = cairo_surface_write_to_png(surface, j->png.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) return j->done(err("writing the snapshot failed"));
        j->done({});
      },
      job);
}

}  // namespace palv::fw
