// The page's storage left in the doubled webview folder of earlier builds is moved, once, to
// where the window reads it, and nothing is lost or overwritten on the way.
#include "shell/webview_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::shell {
namespace {

namespace fs = std::filesystem;

// Writes `text` to `path`, making its folders first.
bool put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  return testkit::write_file(path, text).ok();
}

TEST(WebviewFolder, TheDoubledFolderIsMovedUpOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& webview)> arrange;
    std::function<void(const fs::path& webview)> check;
  };
  const Case cases[] = {
      {"the old folders move up and the doubled one goes",
       [](const fs::path& w) {
         ASSERT_TRUE(put(w / "webview" / "data" / "localstorage" / "page.db", "kept"));
         ASSERT_TRUE(put(w / "webview" / "cache" / "c", "cached"));
       },
       [](const fs::path& w) {
         EXPECT_EQ(testkit::read_file(w / "data" / "localstorage" / "page.db"), "kept");
         EXPECT_EQ(testkit::read_file(w / "cache" / "c"), "cached");
         EXPECT_FALSE(fs::exists(w / "webview"));
       }},
      {"what the window keeps already wins; the old stays untouched",
       [](const fs::path& w) {
         ASSERT_TRUE(put(w / "webview" / "data" / "page.db", "old"));
         ASSERT_TRUE(put(w / "data" / "page.db", "new"));
       },
       [](const fs::path& w) {
         EXPECT_EQ(testkit::read_file(w / "data" / "page.db"), "new");
         EXPECT_EQ(testkit::read_file(w / "webview" / "data" / "page.db"), "old");
       }},
      {"nothing else in the doubled folder is lost",
       [](const fs::path& w) { ASSERT_TRUE(put(w / "webview" / "other", "x")); },
       [](const fs::path& w) { EXPECT_EQ(testkit::read_file(w / "webview" / "other"), "x"); }},
      {"no webview folder: nothing is created", [](const fs::path&) {},
       [](const fs::path& w) { EXPECT_FALSE(fs::exists(w)); }},
      {"a file named like the doubled folder is left alone",
       [](const fs::path& w) { ASSERT_TRUE(put(w / "webview", "not a folder")); },
       [](const fs::path& w) { EXPECT_EQ(testkit::read_file(w / "webview"), "not a folder"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir data{"palv-webview"};
    const fs::path webview = data.path() / "webview";
    c.arrange(webview);
    move_doubled_webview_folder(data.path());
    c.check(webview);
    move_doubled_webview_folder(data.path());  // a second start changes nothing more
    c.check(webview);
  }
}

}  // namespace
}  // namespace palv::shell
