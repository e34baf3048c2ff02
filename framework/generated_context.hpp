#pragma once
// The application context compiled into this program: the configuration in config/ and the
// allow-list resolved from the capability and the permission manifests.

#include <cstdint>
#include <span>
#include <string_view>

#include "framework/app.hpp"

namespace palv::fw {

// The application configuration JSON, build settings substituted.
std::string_view generated_app_config();
// The resolved allow-list of the window "main".
const AclTable& generated_acl_table();
// The window icon: config/icons/32x32.png as raw 32 x 32 RGBA.
std::span<const std::uint8_t> generated_window_icon();
// The context with these tables, the window icon and `assets`; throws std::runtime_error if
// they are malformed.
inline Context generated_context(const AssetPack& assets) {
  Context c = make_context(generated_app_config(), generated_acl_table(), assets);
  c.window_icon = generated_window_icon();
  return c;
}

}  // namespace palv::fw
