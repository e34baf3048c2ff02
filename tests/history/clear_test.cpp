// The clear's walk when the listing fails part way. The listing's failure is made by this
// program's own readdir, which the standard library's directory iterator calls in place of
// the system's while a test arms it. Only the listing of the armed folder fails: the deletion
// of a folder lists that folder too, and its failure would answer the error without the walk.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "history/commands.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {
// Entries the armed folder's listing gives before it fails with EIO; -1: never fails.
std::atomic<int> entries_before_failure{-1};
// The armed folder's device and inode.
std::atomic<dev_t> armed_device{0};
std::atomic<ino_t> armed_inode{0};

bool lists_armed_folder(DIR* dir) {
  struct stat listed {};
  return ::fstat(::dirfd(dir), &listed) == 0 && listed.st_dev == armed_device.load() &&
         listed.st_ino == armed_inode.load();
}

template <typename Entry>
Entry* failing_or(Entry* (*real)(DIR*), DIR* dir) {
  const int left = entries_before_failure.load();
  if (left < 0 || !lists_armed_folder(dir)) return real(dir);
  if (left == 0) {
    entries_before_failure = -1;
    errno = EIO;
    return nullptr;
  }
  entries_before_failure = left - 1;
  return real(dir);
}

// The next listing of `folder` fails after `entries` entries.
bool arm_listing_failure(const std::filesystem::path& folder, int entries) {
  struct stat armed {};
  if (::stat(folder.c_str(), &armed) != 0) return false;
  armed_device = armed.st_dev;
  armed_inode = armed.st_ino;
  entries_before_failure = entries;
  return true;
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
  // Three of its seven entries (".", ".." among them), then the failure: a folder is left.
  ASSERT_TRUE(arm_listing_failure(dir.path(), 3));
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
