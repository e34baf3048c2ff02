#pragma once
// The updater plug-in: `check`, `download`, `install` and `download_and_install` over the
// updater engine, configured from the application configuration (endpoint, key, version).

#include "framework/app.hpp"

namespace palv::fw {

Plugin updater_plugin();

}  // namespace palv::fw
