#pragma once
// Whether the web views composite through GL. Where the only GL is Mesa's software renderer
// (no GPU render node, or software rendering asked for), compositing through it costs the frames
// after the first screen a few hundred ms and the web process about 140 MiB, and draws nothing a
// plain software paint does not: the views then paint without it. PALV_WEBVIEW_COMPOSITING=
// always|never overrides the choice (the window tests run both ways on one machine).

#include <webkit2/webkit2.h>

#include <string_view>

namespace palv::fw::desktop {

// Whether GL would come from a software renderer: Mesa told to render in software, or no DRM
// render node for a hardware driver to open. `software_env` is LIBGL_ALWAYS_SOFTWARE's value
// (null when unset), `render_nodes` how many /dev/dri/renderD* there are.
bool gl_is_software(const char* software_env, int render_nodes);

// The policy for this machine, from the override or the renderer.
WebKitHardwareAccelerationPolicy chosen_compositing_policy();

// Main thread: applies the chosen policy to a view's settings (logged once).
void apply_compositing_policy(WebKitSettings* settings);

}  // namespace palv::fw::desktop
