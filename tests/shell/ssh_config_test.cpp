// Taking the editor integration out of the user's SSH configuration: which lines go, what
// stays byte for byte, and the command's answers.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "shell/backend.hpp"
#include "shell_fixture.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/ssh_config.hpp"

namespace palv::tools {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// Works on strings alone, without a folder. A line goes, together with its line ending, when what
// is left after trimming white space is exactly the include text; case, inner spacing and anything
// added to the line count as differences.
TEST(SshConfig, OnlyExactIncludeLinesAreRemoved) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // In the last case the byte-order mark is not white space, so the first line does not match and
  // stays, while the identical second line goes. In the one before the final two, the line feed
  // after Host a belongs to the kept line and survives.
  const Case cases[] = {
      {"CRLF, second line", "Host a\r\nInclude palvenor_config\r\nHost b\r\n", "Host a\r\nHost b\r\n"},
      {"indented and trailing spaces", "  Include palvenor_config  \n\tInclude palvenor_config\nx\n", "x\n"},
      {"Unicode spaces around it", "\u00a0Include palvenor_config\u3000\nx\n", "x\n"},
      {"lower-case keyword", "include palvenor_config\n", "include palvenor_config\n"},
      {"two spaces", "Include  palvenor_config\n", "Include  palvenor_config\n"},
      {"a path in front", "Include ~/.ssh/palvenor_config\n", "Include ~/.ssh/palvenor_config\n"},
      {"a comment after it", "Include palvenor_config # ours\n", "Include palvenor_config # ours\n"},
      {"top and after a Host section", "Include palvenor_config\nHost a\n  User u\nInclude palvenor_config\n",
       "Host a\n  User u\n"},
      {"last line without a line feed", "Host a\nInclude palvenor_config", "Host a\n"},
      {"empty", "", ""},
      {"byte-order mark before the first", "\xEF\xBB\xBFInclude palvenor_config\nInclude palvenor_config\n",
       "\xEF\xBB\xBFInclude palvenor_config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_include_lines(c.before), c.after);
  }
}

class SshFolder : public ::testing::Test {
 protected:
  // Only names the folder and does not create it, which the test for missing pieces relies on.
  fs::path ssh() const { return home_.path() / ".ssh"; }
  // Writes a fresh config and, unless told otherwise, the managed file beside it. A failed
  // assertion in here returns from this helper only, not from the test that called it.
  void make(const std::string& config, bool managed = true) {
    fs::create_directories(ssh());
    ASSERT_TRUE(write_file(ssh() / "config", config));
    if (managed) {
      ASSERT_TRUE(write_file(ssh() / "palvenor_config", "Host x\n"));
    }
  }
  testkit::TempDir home_;
};

// The names in the folder whose mode or owner changed, as inotify reported them.
std::vector<std::string> attribute_changes(int watch_fd) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch_fd, buffer, sizeof buffer);
    // The descriptor must be non-blocking: once the queue is empty, read gives -1 and the loop
    // ends. On a blocking one it would wait for the next event.
    if (n <= 0) return names;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_ATTRIB) && event->len > 0) names.emplace_back(event->name);
      // Records have no fixed size: the header is followed by len bytes of name, padding included.
      // With a 16-byte header and a len of 16, the next record starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST_F(SshFolder, RemovesTheLineKeepsModeAndDeletesTheManagedFile) {
  make("Host a\nInclude palvenor_config\n");
  ::chmod((ssh() / "config").c_str(), 0640);
  // The watch is opened after the chmod above, so the test's own mode change is not among the
  // events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, ssh().c_str(), IN_ATTRIB), 0);
  ASSERT_TRUE(uninstall_editor_ssh_config(ssh()));
  EXPECT_EQ(read_file(ssh() / "config"), "Host a\n");
  EXPECT_EQ(fs::status(ssh() / "config").permissions(), fs::perms(0640));
  // The mode was the temporary's before it took the config's name: the config itself never
  // changed mode (a change after the rename could fail and leave the new text reported as failed).
  for (const std::string& name : attribute_changes(watch)) EXPECT_NE(name, "config");
  ::close(watch);
  EXPECT_FALSE(fs::exists(ssh() / "palvenor_config"));
  // The iterator skips the dot entries, so the one entry left is the config.
  EXPECT_EQ(std::distance(fs::directory_iterator(ssh()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

// A file lying beside the config under the name a rewrite could pick (here a hard link to
// another file) is never written through.
TEST_F(SshFolder, AFileBesideTheConfigIsNotWrittenThrough) {
  make("Host a\nInclude palvenor_config\n");
  const fs::path victim = home_.path() / "victim";
  ASSERT_TRUE(write_file(victim, "kept\n"));
  // The command runs inside the test process, so getpid here gives the same number it would see. A
  // hard link shares its data with the victim, and a write through either name would show up
  // there.
  for (const std::string& name : std::vector<std::string>{".config.palvenor." + std::to_string(::getpid()), ".config.tmp"}) {
    std::error_code ec;
    fs::create_hard_link(victim, ssh() / name, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  ASSERT_TRUE(uninstall_editor_ssh_config(ssh()));
  EXPECT_EQ(read_file(ssh() / "config"), "Host a\n");
  EXPECT_EQ(read_file(victim), "kept\n");
}

TEST_F(SshFolder, AConfigWithoutTheLineIsNotRewritten) {
  // The second round calls make again, which puts back the managed file that the first round
  // deleted. The empty config covers the case where there is no text at all.
  for (const std::string config : {"Host a\n", ""}) {
    SCOPED_TRACE("[" + config + "]");
    make(config);
    // Taken after make has written the file, so the inode compared below is the one the command
    // found.
    struct stat before {};
    ASSERT_EQ(::stat((ssh() / "config").c_str(), &before), 0);
    ASSERT_TRUE(uninstall_editor_ssh_config(ssh()));
    struct stat after {};
    ASSERT_EQ(::stat((ssh() / "config").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a rewrite would have renamed a new file over it";
    EXPECT_EQ(read_file(ssh() / "config"), config);
    EXPECT_FALSE(fs::exists(ssh() / "palvenor_config")) << "the managed file goes all the same";
  }
}

// Runs the command first without the folder, then with the managed file alone; both count as
// success, and the second still deletes that file.
TEST_F(SshFolder, MissingPiecesAreNoFailure) {
  EXPECT_TRUE(uninstall_editor_ssh_config(ssh())) << "no .ssh folder at all";
  EXPECT_FALSE(fs::exists(ssh())) << "nothing is created";
  fs::create_directories(ssh());
  ASSERT_TRUE(write_file(ssh() / "palvenor_config", "x"));
  EXPECT_TRUE(uninstall_editor_ssh_config(ssh())) << "no config, only the managed file";
  EXPECT_FALSE(fs::exists(ssh() / "palvenor_config"));
}

// The byte 0xff never occurs in UTF-8. Although the include line before it would match, the whole
// config is refused, and the managed file stays because the config still refers to it.
TEST_F(SshFolder, InvalidTextFailsAndKeepsEverything) {
  make("Host a\nInclude palvenor_config\n\xff\n");
  auto done = uninstall_editor_ssh_config(ssh());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(fs::exists(ssh() / "palvenor_config"));
  EXPECT_EQ(read_file(ssh() / "config"), "Host a\nInclude palvenor_config\n\xff\n");
}

// What cannot be a config is refused at once and left as it is, with the managed file: a FIFO
// held the command for ever (waiting for a writer), a link to an endless device filled the memory.
TEST_F(SshFolder, WhatIsNotARegularConfigIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::string error;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make("x\n");
    // make is used here for the folder and the managed file; its config has to go, since mkfifo
    // and create_symlink fail on a name that is taken.
    fs::remove(ssh() / "config");
    c.put(ssh() / "config");
    auto done = uninstall_editor_ssh_config(ssh());
    // A success is turned into the text (done), so it shows as a plain mismatch and error() is not
    // called on a result that holds none.
    EXPECT_EQ(done ? std::string("(done)") : done.error(), c.error);
    EXPECT_TRUE(fs::exists(ssh() / "palvenor_config"));
    // is_regular_file follows links, so the link to /dev/zero is judged by the device behind it.
    EXPECT_FALSE(fs::is_regular_file(ssh() / "config"));
    fs::remove_all(ssh());
  }
}

// The target lies in another folder than the link. The rewrite has to land there, and renaming a
// new file over the link itself would replace it and leave the target unchanged.
TEST_F(SshFolder, ALinkedConfigStaysALinkAndItsTargetIsRewritten) {
  const fs::path elsewhere = home_.path() / "dotfiles";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(write_file(elsewhere / "ssh_config", "Include palvenor_config\nHost a\n"));
  fs::create_directories(ssh());
  fs::create_symlink(elsewhere / "ssh_config", ssh() / "config");
  ASSERT_TRUE(uninstall_editor_ssh_config(ssh()));
  EXPECT_TRUE(fs::is_symlink(ssh() / "config"));
  EXPECT_EQ(read_file(elsewhere / "ssh_config"), "Host a\n");
  // Counts the target's folder, so a temporary file left beside the target would be noticed too.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

// Goes through the running shell instead of calling the function: success answers JSON null, and a
// failure puts a sentence naming the config before the function's own error text.
TEST_F(SshFolder, TheCommandAnswersNullOrItsMessage) {
  testkit::TempDir data;
  testkit::ScopedEnv data_env{"GW_CLIENT_DATA_DIR", data.path().string()};
  // HOME points at the fixture's folder before the shell starts, so the command edits the test's
  // .ssh and not that of the user running it.
  testkit::ScopedEnv home_env{"HOME", home_.path().string()};
  shell::detail::reset_backend_for_tests();
  auto host = shell::testing::start_shell();
  ASSERT_TRUE(host);
  make("Include palvenor_config\n");
  auto ok = host->call("editor_ssh_uninstall");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->value, nullptr);
  EXPECT_EQ(read_file(ssh() / "config"), "");

  // The same host is used again with a config holding 0xfe, another byte that UTF-8 never
  // contains.
  ASSERT_TRUE(write_file(ssh() / "config", "Include palvenor_config\n\xfe"));
  auto bad = host->call("editor_ssh_uninstall");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->value, nlohmann::json({{"message",
                                         "Could not edit ~/.ssh/config: stream did not contain valid UTF-8"}}));
  // The host is destroyed before the backend state it ran on is reset.
  host.reset();
  shell::detail::reset_backend_for_tests();
}

}  // namespace
}  // namespace palv::tools
