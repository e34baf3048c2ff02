#include "core/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using palv::CrossProcessLock;
using palv::testkit::TempDir;

namespace {

fs::perms permissions_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

}  // namespace

TEST(CrossProcessLock, MakesItsFileBesideTheGuardedOneForTheOwnerOnly) {
  TempDir dir;
  const fs::path guarded = dir / "data" / "history";
  {
    auto lock = CrossProcessLock::acquire(guarded);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_EQ(permissions_of(dir / "data"), fs::perms::owner_all);
    EXPECT_EQ(permissions_of(dir / "data" / "history.lock"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(guarded));  // only the lock file is made
  }
  EXPECT_TRUE(fs::exists(dir / "data" / "history.lock"));  // kept: see the header
  EXPECT_TRUE(CrossProcessLock::acquire(guarded).ok());   // released with its owner
}

// What stands in the lock file's place and is not a regular file is refused at once: a link is
// never followed (its target is not made), a FIFO does not hold the caller up.
TEST(CrossProcessLock, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path target = dir / "elsewhere";
  fs::create_symlink(target, dir / "link.json.lock");
  ASSERT_EQ(::mkfifo((dir / "fifo.json.lock").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json.lock");
  for (const char* name : {"link.json", "fifo.json", "folder.json"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CrossProcessLock::acquire(dir / name).ok());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}
