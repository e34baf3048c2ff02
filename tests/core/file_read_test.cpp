/*
 * Checks what read_file_capped makes of whatever stands at a path: a regular file within the cap
 * comes back whole, and other things come back as an error holding a fault. Each test that reads
 * builds its own TempDir first, and file_read_error_text then turns the error and the cap into the
 * wording compared here. The last test reads nothing and feeds that function an error made by
 * hand.
 */
#include "core/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using palv::FileReadFault;
using palv::read_file_capped;

namespace {

using palv::testkit::TempDir;
using palv::testkit::write_file;

// The expected text "larger than 16 bytes" below spells this number out, so the two change
// together.
constexpr std::size_t cap = 16;

}  // namespace

TEST(FileRead, ReadsARegularFileUpToTheCap) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "exact", std::string(cap, 'x')));
  ASSERT_TRUE(write_file(dir / "empty", ""));
  ASSERT_TRUE(fs::create_directory(dir / "real"));
  // These are 14 bytes, within the cap of 16, so only the link is being tried here.
  ASSERT_TRUE(write_file(dir / "real" / "f", "through a link"));
  fs::create_symlink(dir / "real" / "f", dir / "link");
  EXPECT_EQ(read_file_capped(dir / "exact", cap).value(), std::string(cap, 'x'));
  EXPECT_EQ(read_file_capped(dir / "empty", cap).value(), "");
  EXPECT_EQ(read_file_capped(dir / "link", cap).value(), "through a link");
}

// What stands where a file should be is told apart, and nothing waits: a FIFO without a writer
// would block a plain open for ever.
TEST(FileRead, RefusesWhatIsNotASmallRegularFileWithoutBlocking) {
  TempDir dir;
  // Each case makes what stands at its path and gives the path to read.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    FileReadFault fault;
    const char* text;
  } cases[] = {
      {"missing", [](const fs::path& p) { return p; }, FileReadFault::missing, "no such file"},
      {"a file on the way",
       [](const fs::path& p) {
         // EXPECT and not ASSERT, since a fatal assertion returns nothing and this lambda must
         // return a path.
         EXPECT_TRUE(write_file(p, "x"));
         // The parent is a regular file, so the system reports "not a directory" and not "no such
         // file"; both count as missing.
         return p / "f";
       },
       FileReadFault::missing, "no such file"},
      {"a folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         return p;
       },
       FileReadFault::not_a_file, "not a regular file"},
      {"a FIFO",
       [](const fs::path& p) {
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       FileReadFault::not_a_file, "not a regular file"},
      {"a link to an endless device",
       [](const fs::path& p) {
         // The link is followed, so the type of its target decides the fault.
         fs::create_symlink("/dev/zero", p);
         return p;
       },
       FileReadFault::not_a_file, "not a regular file"},
      {"a dangling link",
       [](const fs::path& p) {
         fs::create_symlink(p.parent_path() / "nowhere", p);
         return p;
       },
       FileReadFault::missing, "no such file"},
      {"one byte too many",
       [](const fs::path& p) {
         EXPECT_TRUE(write_file(p, std::string(cap + 1, 'x')));
         return p;
       },
       FileReadFault::too_large, "larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is also its file name, which keeps the cases apart in the one folder.
    const fs::path path = c.make(dir / c.name);
    auto read = read_file_capped(path, cap);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, c.fault);
    EXPECT_EQ(palv::file_read_error_text(read.error(), cap), c.text);
  }
}

TEST(FileRead, SaysWhyAFileCannotBeOpened) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "x"));
  // With 0711 others may pass through the folder, so the refusal comes from the file's own 0600.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0600), 0);
  // Another user passes through the folder but may not read the file.
  const int code = palv::testkit::exit_code_as_other_user([&] {
    auto read = read_file_capped(dir / "f", cap);
    // Each number tells which check failed: 1 the read succeeded, 2 the fault is wrong, 3 the text
    // is wrong.
    if (read) return 1;
    if (read.error().fault != FileReadFault::unreadable) return 2;
    return palv::file_read_error_text(read.error(), cap) == "Permission denied" ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

TEST(FileRead, NamesCapsInTheirUnit) {
  // The text must follow from the fault and the cap alone: 4194304 is given as 4 MiB, 65536 as 64
  // KiB, while 16 above stays in bytes.
  const palv::FileReadError large{FileReadFault::too_large, {}};
  EXPECT_EQ(palv::file_read_error_text(large, 4 * 1024 * 1024), "larger than 4 MiB");
  EXPECT_EQ(palv::file_read_error_text(large, 64 * 1024), "larger than 64 KiB");
}
