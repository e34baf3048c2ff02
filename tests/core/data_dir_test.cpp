/*
 * Checks the file handling under the client's data folder on a real file system: choosing the
 * folder, replacing files atomically, making private folders, setting bad files aside and clearing
 * leftovers of interrupted writes. Each test that touches files works in its own temporary folder
 * and usually lists the folder afterwards, since a stray temporary is as much a failure as wrong
 * content. The last test builds leftovers by hand, with chosen names, ages and locks, and checks
 * which ones the cleanup removes.
 */
#include "core/data_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using palv::atomic_write;
using palv::create_private_folders;
using palv::move_aside;
using palv::data_dir;

namespace {

using palv::testkit::read_file;
using palv::testkit::ScopedEnv;
using palv::testkit::TempDir;

// Directory iteration has no defined order, so the names are sorted to compare with fixed lists.
// Hidden files are included and subfolders are not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The client's own variable comes first and is used verbatim, even when relative. XDG_DATA_HOME
// counts only if absolute, then comes the default below HOME, and last the current folder.
TEST(DataDir, ChoosesTheFolderInOrder) {
  struct Case {
    const char* name;
    const char* env;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"env wins", "/x/data", "/xdg", "/home/u", "/x/data"},
      {"env taken as it is", " rel dir ", "/xdg", "/home/u", " rel dir "},
      {"empty env ignored", "", "/xdg", "/home/u", "/xdg/vantrel-gateway-client"},
      {"xdg unset", nullptr, nullptr, "/home/u", "/home/u/.local/share/vantrel-gateway-client"},
      {"relative xdg ignored", nullptr, "rel", "/home/u", "/home/u/.local/share/vantrel-gateway-client"},
      {"nothing known", nullptr, nullptr, nullptr, "./vantrel-gateway-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or unset for each case, so the values of the machine running the
    // test cannot change the result.
    ScopedEnv env("GW_CLIENT_DATA_DIR", c.env), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(data_dir(), fs::path(c.expected));
  }
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "backend.json";
  ASSERT_TRUE(atomic_write(target, "first").ok());
  ASSERT_TRUE(atomic_write(target, "second, longer").ok());
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"backend.json"});
  // The mask covers the bits of owner, group and others, so this demands exactly 0600 and fails on
  // any extra right.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicWrite, MissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  const auto target = dir.path() / "missing" / "a.json";
  auto result = atomic_write(target, "x");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  // The parent folder is not created on the caller's behalf: a failed write leaves the directory
  // as it was.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, FailedRenameKeepsOldTargetAndRemovesTemporary) {
  TempDir dir;
  // A non-empty folder in the target's place makes the rename fail after the write.
  const auto target = dir.path() / "occupied";
  fs::create_directory(target);
  std::ofstream(target / "inner") << "keep";
  auto result = atomic_write(target, "new");
  ASSERT_FALSE(result.ok());
  // The temporary had already been written when the rename failed, so this listing shows that the
  // failure path removes it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(read_file(target / "inner"), "keep");
}

TEST(AtomicWrite, DoesNotFollowAPlantedLink) {
  TempDir dir;
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "untouched";
  const auto target = dir.path() / "a.json";
  ASSERT_TRUE(atomic_write(target, "data").ok());
  // Replacing a symlink target swaps the link itself; the file it pointed to is unchanged.
  fs::remove(target);
  fs::create_symlink(victim, target);
  ASSERT_TRUE(atomic_write(target, "data").ok());
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  TempDir dir;
  const auto target = dir.path() / "shared.json";
  constexpr int writers = 8;
  constexpr int rounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      // Each writer fills 4096 bytes with its own letter, 'a' to 'h', so content mixed from two
      // writers would show as two different letters.
      const std::string body(4096, static_cast<char>('a' + w));
      for (int r = 0; r < rounds; ++r) {
        if (!atomic_write(target, body).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = read_file(target);
  ASSERT_EQ(content.size(), 4096u);
  // No byte differs from the first, so the file is one writer's whole body. Which writer came last
  // does not matter.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(PrivateFolders, MakesMissingFoldersForTheOwnerOnlyAndLeavesExistingOnes) {
  TempDir dir;
  fs::create_directories(dir / "shared");
  // Set explicitly because the process umask may have narrowed the mode that create_directories
  // gave.
  fs::permissions(dir / "shared", fs::perms(0755));
  // A trailing slash leaves an empty last component in the path, which must not count as a further
  // folder to make.
  ASSERT_TRUE(create_private_folders(dir / "shared/a/b/"));
  ASSERT_TRUE(create_private_folders(dir / "shared/a/b"));  // again: nothing to do
  struct stat info {};
  // The existing folder keeps 0755, while both folders made below it get 0700, the intermediate
  // one included.
  for (const auto& [folder, mode] : {std::pair{"shared", 0755}, {"shared/a", 0700}, {"shared/a/b", 0700}}) {
    ASSERT_EQ(::stat((dir / folder).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, static_cast<unsigned>(mode)) << folder;
  }
  ASSERT_TRUE(palv::testkit::write_file(dir / "file", "x"));
  // An existing path is accepted only if it is a folder. A plain file fails both as the target and
  // as a parent.
  EXPECT_FALSE(create_private_folders(dir / "file"));
  EXPECT_FALSE(create_private_folders(dir / "file/below"));
}

TEST(MoveAside, TakesTheFirstFreeNameAndNeverReplacesOne) {
  TempDir dir;
  // Each round recreates relay.key and moves it away again: the first copy gets the bare suffix,
  // the next two get .1 and .2, and the earlier copies keep their content.
  for (const char* content : {"one", "two", "three"}) {
    ASSERT_TRUE(palv::testkit::write_file(dir / "relay.key", content));
    ASSERT_TRUE(move_aside(dir / "relay.key", "unreadable"));
  }
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"relay.key.unreadable", "relay.key.unreadable.1", "relay.key.unreadable.2"}));
  EXPECT_EQ(read_file(dir / "relay.key.unreadable"), "one");
  EXPECT_EQ(read_file(dir / "relay.key.unreadable.2"), "three");
  // The third round moved the file away, so there is nothing left to move, and the caller gets the
  // file system's own error.
  auto missing = move_aside(dir / "relay.key", "unreadable");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// What saves killed mid-write left is removed at start; a temporary that a writer holds (a
// live save of another client on the same folder), one made a moment ago, and files that only
// look alike stay.
TEST(StaleTemporaries, RemovesOnlyLeftoversOfDeadWrites) {
  TempDir dir;
  const fs::path chat = dir / "history" / "h" / "c";
  ASSERT_TRUE(create_private_folders(chat / "deeper").ok());
  // The names kept in this folder mark the limits of the pattern: something must stand before
  // .tmp. and only numbers may follow. So .tmp.12 has no base name, x.tmp. has no number, and 12a
  // is not a number.
  const struct {
    fs::path path;
    bool removed;
  } cases[] = {
      {dir / "pairings.json.tmp.123.4.56789", true},
      {dir / "relay.key.tmp.99", true},  // the form of the process id alone
      {chat / "state.json.tmp.7.0.1", true},
      {dir / "history" / "settings.json.tmp.7.1.2", true},
      {chat / "deeper" / "state.json.tmp.7.2.3", false},  // below every folder of data files
      {dir / "notes.tmp.txt", false},
      {dir / ".tmp.12", false},
      {dir / "x.tmp.", false},
      {dir / "x.tmp.12a", false},
      {dir / "pairings.json", false},
  };
  // Five minutes is old enough that age alone no longer protects a file. Without this, every entry
  // would count as just made and stay.
  const auto old = std::chrono::system_clock::now() - std::chrono::minutes(5);
  const timespec old_time{std::chrono::system_clock::to_time_t(old), 0};
  const timespec times[2] = {old_time, old_time};
  // NOFOLLOW ages a symbolic link itself and not the file it points to, so the link below cannot
  // be spared merely for being new.
  auto make_old = [&](const fs::path& path) { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0); };
  for (const auto& c : cases) {
    ASSERT_TRUE(palv::testkit::write_file(c.path, "partial").ok());
    make_old(c.path);
  }
  const fs::path held = dir / "account.json.tmp.5.6.7";
  ASSERT_TRUE(palv::testkit::write_file(held, "being written").ok());
  make_old(held);
  // flock locks belong to the open file description, so this lock also holds against another open
  // of the file in the same process. That lets the test play the live writer itself.
  const int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // Never aged, so only its recent time keeps it: the name fits the pattern and nobody holds a
  // lock on it.
  const fs::path young = dir / "slack.json.tmp.8.9.10";
  ASSERT_TRUE(palv::testkit::write_file(young, "just made").ok());
  const fs::path fifo = dir / "a.json.tmp.1.2.3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir / "b.json.tmp.1.2.3";
  fs::create_symlink(dir / "pairings.json", link);
  make_old(link);

  // Counted from the table, four here. An equal result also shows that the held and the young file
  // were not counted as removed.
  std::size_t expected = 0;
  for (const auto& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(palv::remove_stale_temporaries(dir.path()), expected);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.path;
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(link));
  // This is the target of the planted link, so its content shows that the cleanup did not act
  // through the link.
  EXPECT_EQ(read_file(dir / "pairings.json"), "partial");
  ::close(writer);
  // Closing the descriptor released the lock, so the old file is now a leftover like the others.
  // The count is 1 because the young file is still too recent.
  EXPECT_EQ(palv::remove_stale_temporaries(dir.path()), 1u);  // the writer has gone
  EXPECT_FALSE(fs::exists(held));
}
