#pragma once
// Builds the application over the real generated context and the fixture site, and starts it
// in the headless host.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "framework/generated_context.hpp"
#include "framework/headless.hpp"

namespace palv::fw::packs {
const AssetPack& fixture_assets();
}

namespace palv::fw::testing {

inline std::unique_ptr<HeadlessHost> start_host(AppBuilder builder,
                                                HeadlessHost::Options options = {}) {
  builder.runtime_options({.worker_threads = 2, .blocking_threads = 2});
  auto app = builder.build(generated_context(packs::fixture_assets()));
  if (!app) {
    ADD_FAILURE() << app.error();
    return nullptr;
  }
  auto host = HeadlessHost::start(std::move(app).value(), std::move(options));
  if (!host) {
    ADD_FAILURE() << host.error();
    return nullptr;
  }
  return std::move(host).value();
}

}  // namespace palv::fw::testing
