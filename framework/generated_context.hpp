#pragma once
// The application context compiled into this program: the configuration in config/ and the
// allow-list resolved from the capability and the permission manifests.

#include <string_view>

#include "framework/app.hpp"

namespace palv::fw {

// The application configuration JSON, build settings substituted.
std::string_view generated_app_config();
// The resolved allow-list of the window "main".
const AclTable& generated_acl_table();
// The context with these tables and `assets`; throws std::runtime_error if they are malformed.
inline Context generated_context(const AssetPack& assets) {
  return make_context(generated_app_config(), generated_acl_table(), assets);
}

}  // namespace palv::fw
