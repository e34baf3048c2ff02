#pragma once
// Owners of the GLib, GObject and GTK handles the framework's toolkit files hold: each frees
// its handle with the call the handle's library gives for it, also on an early return. Only
// the framework's toolkit files include this.

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace palv::fw {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// A reference to a GObject (a widget, a web view's context, a stream, a response).
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
// A string or buffer that GLib allocated.
using GChars = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A handle freed by a call of its own: a boxed WebKit type (webkit_user_script_unref), a
// type class (g_type_class_unref).
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// The message of `error`, or `fallback` without one.
inline const char* error_message(const GErrorPtr& error, const char* fallback) {
  return error ? error->message : fallback;
}

}  // namespace palv::fw
