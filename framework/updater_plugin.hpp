#pragma once
// The updater plug-in: `check`, `download`, `install` and `download_and_install` over the
// updater engine, configured from the application configuration (endpoint, key, version).

#include <functional>
#include <memory>

#include "framework/app.hpp"
#include "framework/updater/updater.hpp"

namespace palv::fw {

struct UpdaterPluginOptions {
  // Gets the engine's settings as made from the application configuration and this build,
  // and returns the ones to use; empty: used as they are. For tests.
  std::function<updater::UpdaterConfig(updater::UpdaterConfig)> adjust_config;
  // The transport; empty: HTTPS over the application's HTTP client.
  std::shared_ptr<updater::UpdateFetcher> fetcher;
};

Plugin updater_plugin(UpdaterPluginOptions options = {});

}  // namespace palv::fw
