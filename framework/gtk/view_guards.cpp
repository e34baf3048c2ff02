/*
 * Limits what a view's context menu offers and which downloads may go on. Both guards are signal
 * handlers: the view's context-menu signal leads to trim_context_menu, which edits WebKit's menu
 * in place before it opens, and the web context's download-started signal leads to a check of the
 * address by page_may_download. They share no state and are hooked up separately, one for a view
 * and one for a whole context.
 */
#include "framework/gtk/view_guards.hpp"

#include <string>
#include <vector>

#include "core/logging.hpp"
#include "framework/link_policy.hpp"
#include "framework/log_target.hpp"

namespace palv::fw::desktop {
namespace {

// A list of what stays: an action not named here, such as reload, falls to the default and is
// removed, and so would one that a later WebKit adds.
bool keeps_action(WebKitContextMenuAction action, bool developer_tools) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM:
      return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return developer_tools;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer developer_tools) {
  // The pointer is only a flag set by guard_context_menu: null means no developer tools, and it
  // must not be dereferenced.
  trim_context_menu(menu, developer_tools != nullptr);
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // A request without an address is refused too. The signal comes when the download has already
  // started, so refusing means cancelling it.
  if (uri != nullptr && page_may_download(uri)) return;
  PALV_WARN(log_target, "a download the page did not start was refused", {"path", std::string(uri != nullptr ? uri : "").substr(0, 200)});
  webkit_download_cancel(download);
}

}  // namespace

void trim_context_menu(WebKitContextMenu* menu, bool developer_tools) {
  // The items are copied out first, because removing one changes the list being walked.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
  bool after_kept = false;  // a separator goes only after a kept item and before another
  WebKitContextMenuItem* pending_separator = nullptr;
  for (auto* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      // A separator is held back until a kept item follows. With the tools off, Back, separator,
      // Copy, separator, Reload, separator, Inspect comes down to Copy: the first separator has
      // nothing kept before it, the second waits, the third finds one already waiting, and the
      // second goes after the loop.
      if (after_kept && pending_separator == nullptr) {
        pending_separator = item;
      } else {
        webkit_context_menu_remove(menu, item);
      }
      continue;
    }
    if (keeps_action(webkit_context_menu_item_get_stock_action(item), developer_tools)) {
      after_kept = true;
      // The waiting separator now has kept items on both sides, so it stays in the menu and the
      // next one may wait.
      pending_separator = nullptr;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  if (pending_separator != nullptr) webkit_context_menu_remove(menu, pending_separator);
}

void guard_context_menu(WebKitWebView* view, bool developer_tools) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu),
                   developer_tools ? GINT_TO_POINTER(1) : nullptr);
}

void refuse_foreign_downloads(WebKitWebContext* context) {
  // Connected on the context, so it covers the downloads of every view that uses it; call it once
  // for each context.
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace palv::fw::desktop
