/*
 * Decides whether WebKit web views composite through GL and applies the choice to a view's
 * settings. An override in the environment wins; otherwise GL is used unless it would be rendered
 * in software, judged by Mesa's variable and the number of render nodes.
 */
#include "framework/gtk/compositing_policy.hpp"

#include <glib.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace palv::fw::desktop {
namespace {

// A missing or unreadable /dev/dri sets ec and ends the loop with a count of 0, which
// gl_is_software takes as software rendering.
int count_render_nodes() {
  std::error_code ec;
  int nodes = 0;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) ++nodes;
  }
  return nodes;
}

}  // namespace

bool gl_is_software(const char* software_env, int render_nodes) {
  // Mesa reads any value but an empty one or "0" as "render in software".
  const std::string_view software = software_env != nullptr ? software_env : "";
  if (!software.empty() && software != "0") return true;
  return render_nodes == 0;
}

WebKitHardwareAccelerationPolicy chosen_compositing_policy() {
  // Unset and unrecognised values both fall through to the detection.
  const std::string_view forced = g_getenv("PALV_WEBVIEW_COMPOSITING") != nullptr ? g_getenv("PALV_WEBVIEW_COMPOSITING") : "";
  if (forced == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (forced == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  return gl_is_software(g_getenv("LIBGL_ALWAYS_SOFTWARE"), count_render_nodes()) ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
}

void apply_compositing_policy(WebKitSettings* settings) {
  // Chosen and logged once per process, on first use; later views get the same policy even if the
  // environment changes.
  static const WebKitHardwareAccelerationPolicy policy = [] {
    const auto chosen = chosen_compositing_policy();
    spdlog::info("web views composite {}", chosen == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER ? "without GL (software GL only)" : "through GL");
    return chosen;
  }();
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
}

}  // namespace palv::fw::desktop
