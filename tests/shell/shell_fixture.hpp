#pragma once
// The shell assembled as at start-up, on the headless host, with a data folder of its own and
// an allow-list that grants the page every command name the tests send (so that the
// dispatcher, not the access check, decides about unknown names).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/headless.hpp"

namespace palv::shell::testing {

// Names outside the command table that the test allow-list grants as well.
inline const std::vector<std::string> stray_names = {
    "Host_list",       "host_list ",        "host_lis",       "backend_confi",
    "gw_reques",       "GW_REQUEST",        "abcdefgh",       "account_statusx",
    "macos_request_notification_permissions",
};

// Data folder, environment and backend state are the caller's: set them before starting.
std::unique_ptr<fw::HeadlessHost> start_shell(std::size_t worker_threads = 2);

}  // namespace palv::shell::testing
