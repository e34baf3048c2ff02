#pragma once
// The shell assembled as at start-up, on the headless host, with a data folder of its own and
// an allow-list that grants the page every command name the tests send (so that the
// dispatcher, not the access check, decides about unknown names).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/headless.hpp"

namespace palv::shell::testing {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the test's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Names outside the command table that the test allow-list grants as well.
inline const std::vector<std::string> stray_names = {
    "Host_list",       "host_list ",        "host_lis",       "backend_confi",
    "gw_reques",       "GW_REQUEST",        "abcdefgh",       "account_statusx",
    "macos_request_notification_permissions",
};

// Data folder, environment and backend state are the caller's: set them before starting.
std::unique_ptr<fw::HeadlessHost> start_shell(std::size_t worker_threads = 2);

std::string read_file(const std::filesystem::path& path);

}  // namespace palv::shell::testing
