// The clear's walk when the listing fails part way. The listing's failure is made by this
// program's own readdir, which the standard library's directory iterator calls in place of
// the system's while a test arms it.
#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "history/commands.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {
// Entries the next listing gives before it fails with EIO; -1: never fails.
std::atomic<int> entries_before_failure{-1};

template <typename Entry>
Entry* failing_or(Entry* (*real)(DIR*), DIR* dir) {
  const int left = entries_before_failure.load();
  if (left == 0) {
    entries_before_failure = -1;
    errno = EIO;
    return nullptr;
  }
  if (left > 0) entries_before_failure = left - 1;
  return real(dir);
}
}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  static auto* real = reinterpret_cast<dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
  return failing_or(real, dir);
}
extern "C" dirent64* readdir64(DIR* dir) {
  static auto* real = reinterpret_cast<dirent64* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir64"));
  return failing_or(real, dir);
}

namespace palv::history {
namespace {

namespace fs = std::filesystem;

TEST(HistoryClear, AListingThatFailsPartWayIsAClearThatCouldNotFinish) {
  testkit::TempDir dir("palv-hclear");
  for (const char* host : {"a", "b", "c", "d"}) fs::create_directories(dir.path() / host / "chat");
  ASSERT_TRUE(testkit::write_file(dir.path() / "settings.json", "{}"));
  // ".", ".." and one more entry, then the failure.
  entries_before_failure = 3;
  const std::error_code failed = clear_history_folders(dir.path());
  entries_before_failure = -1;
  EXPECT_EQ(failed, std::error_code(EIO, std::generic_category()));
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) left += entry.is_directory() ? 1 : 0;
  EXPECT_GT(left, 0u) << "folders were left, so the clear is no success";

  // Listed whole, it clears every folder and keeps the files.
  EXPECT_FALSE(clear_history_folders(dir.path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(dir.path() / "settings.json"));
}

}  // namespace
}  // namespace palv::history
