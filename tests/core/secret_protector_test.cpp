/*
 * Checks that secrets are sealed to printable text and opened again with a key kept in a private
 * file. The first protect() makes that file and its folders; later objects given the same path
 * read the same key, so the file is the state they share. Opening must fail for altered text,
 * another purpose or another key, and a key file of the wrong kind, size or mode must be refused
 * without being changed. The tests work in temporary folders, apart from the last one, which sets
 * environment variables to check the default location.
 */
#include "core/secret_protector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using palv::SecretProtector;

namespace {

using palv::testkit::read_file;
using palv::testkit::ScopedEnv;
using palv::testkit::TempDir;

// The stream is a temporary, so the bytes are flushed and the file closed before chmod sets the
// exact mode, which the process umask would otherwise have narrowed.
void write_file(const fs::path& p, const std::string& bytes, mode_t mode) {
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  ::stat(p.c_str(), &info);
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits. The struct
  // starts zeroed, so a failed stat gives 0.
  return info.st_mode & 07777;
}

class SecretProtectorTest : public ::testing::Test {
 protected:
  // Must stay declared before key_file, whose initializer uses it: members are initialized in the
  // order of declaration.
  TempDir dir;
  // Folders that do not exist yet: the first use makes them.
  fs::path key_file = dir.path() / "config" / "palvenor" / "secret.key";
};

TEST_F(SecretProtectorTest, RoundTripsAndMakesThePrivateKeyFileOnFirstUse) {
  // The explicit length of 11 keeps the leading NUL byte, at which a plain C string would end. The
  // empty and the 100000-byte secrets are the extremes of size.
  const std::vector<std::string> secrets = {
      "", "session-token-abc", std::string("\0\xff\x01 binary\n", 11), std::string(100000, 'k')};
  SecretProtector protector(key_file);
  EXPECT_FALSE(fs::exists(key_file));  // nothing happens before the first use
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.size());
    const auto sealed = protector.protect(secret, "account token");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_TRUE(SecretProtector::is_protected(*sealed));
    // Every character is printable ASCII other than space, so the text can be stored where white
    // space or control bytes would be trouble.
    EXPECT_TRUE(std::all_of(sealed->begin(), sealed->end(),
                            [](char c) { return c > 0x20 && c < 0x7f; }));
    // An empty secret would be found at position 0 of any text, so the search says something only
    // for the longer ones.
    if (secret.size() > 4) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    // A fresh nonce each time: the same secret never gives the same text.
    EXPECT_NE(*sealed, *protector.protect(secret, "account token"));
    const auto opened = protector.unprotect(*sealed, "account token");
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, secret);
  }
  ASSERT_TRUE(fs::is_regular_file(key_file));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  // Only the key file is left in its folder: no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), {}), 1);

  // The key outlives the object: a later process reads the same key back.
  const auto sealed = protector.protect("relay-key-bytes", "relay key");
  // A second object with the same path stands in for a later process: it shares no memory with the
  // first and can get the key only from the file.
  SecretProtector later(key_file);
  EXPECT_EQ(later.unprotect(*sealed, "relay key").value_or(""), "relay-key-bytes");
}

TEST_F(SecretProtectorTest, RefusesValuesItDidNotMakeForThisPurpose) {
  SecretProtector protector(key_file);
  const std::string sealed = protector.protect("token-123", "account token").value();
  const std::string prefix = "palvenor-protected:v1:";
  const std::string body = sealed.substr(prefix.size());

  TempDir other_dir;
  // Another key file means another key, so text sealed under the first one must not open here.
  SecretProtector other_user(other_dir.path() / "secret.key");
  EXPECT_FALSE(other_user.unprotect(sealed, "account token").ok());

  std::string flipped_nonce = sealed;
  // Picks a letter that differs from the present one, so the text really changes. Offset 2 lies at
  // the start of the body, just past the prefix.
  flipped_nonce[prefix.size() + 2] = flipped_nonce[prefix.size() + 2] == 'A' ? 'B' : 'A';
  std::string flipped_tail = sealed;
  // Four characters from the end is clear of base64 padding, which takes two characters at most,
  // so this alters encoded data.
  flipped_tail[sealed.size() - 4] = flipped_tail[sealed.size() - 4] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
    std::string purpose;
  };
  // The first row uses the untouched text, so only the purpose can make it fail. Cutting 8
  // characters or adding 4 keeps the length in step with base64 groups of four. The last row
  // carries 2 << 20, or 2097152, characters after the prefix.
  const std::vector<Case> cases = {
      {"another purpose", sealed, "relay key"},
      {"nonce changed", flipped_nonce, "account token"},
      {"sealed bytes changed", flipped_tail, "account token"},
      {"truncated", sealed.substr(0, sealed.size() - 8), "account token"},
      {"extended", sealed + "AAAA", "account token"},
      {"plain token", "token-123", "account token"},
      {"hex relay key", std::string(64, 'a'), "relay key"},
      {"empty", "", "account token"},
      {"prefix only", prefix, "account token"},
      {"not base64", prefix + "!!!!", "account token"},
      {"too short", prefix + "AAAA", "account token"},
      {"other version", "palvenor-protected:v2:" + body, "account token"},
      {"huge", prefix + std::string(2 << 20, 'A'), "account token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = protector.unprotect(c.text, c.purpose);
    ASSERT_FALSE(opened.ok());
    // An error may end up in a log, so it must not carry the secret.
    EXPECT_EQ(opened.error().find("token-123"), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the purpose.
    EXPECT_EQ(opened.error().rfind("unprotecting " + c.purpose + ": ", 0), 0u) << opened.error();
  }
}

TEST_F(SecretProtectorTest, TellsProtectedFromPlainForms) {
  SecretProtector protector(key_file);
  EXPECT_TRUE(SecretProtector::is_protected(protector.protect("x", "p").value()));
  // Unprotected forms that a caller may meet: 64 hex digits, 52 letters, a dotted token and
  // nothing at all. None carries the prefix.
  for (const std::string& plain : {std::string(64, 'f'), std::string(52, 'A'),
                                  std::string("eyJhbGciOi.token"), std::string("")}) {
    EXPECT_FALSE(SecretProtector::is_protected(plain)) << plain;
  }
}

TEST_F(SecretProtectorTest, RefusesAnUnsafeKeyFileAndLeavesItAlone) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  // The first two rows have the right 32 bytes and a wrong mode; the other three have the right
  // mode and a wrong length. An empty file counts as a bad key, not as a missing one to be filled
  // in.
  const std::vector<Case> cases = {
      {"readable by others", std::string(32, 'k'), 0644},
      {"writable by group", std::string(32, 'k'), 0620},
      {"too short", std::string(31, 'k'), 0600},
      {"too long", std::string(33, 'k'), 0600},
      {"empty", "", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    const fs::path file = case_dir.path() / "secret.key";
    write_file(file, c.content, c.mode);
    SecretProtector protector(file);
    const auto sealed = protector.protect("secret", "account token");
    ASSERT_FALSE(sealed.ok());
    EXPECT_NE(sealed.error().find(file.string()), std::string::npos) << sealed.error();
    // The refused file must keep its bytes and mode. Replacing it with a new key would make
    // whatever was sealed under the old one unreadable.
    EXPECT_EQ(read_file(file), c.content);
    EXPECT_EQ(mode_of(file), c.mode);
  }

  TempDir link_dir;
  const fs::path target = link_dir.path() / "real.key";
  // The target has the right size and mode, so it is the link that gets this refused.
  write_file(target, std::string(32, 'k'), 0600);
  fs::create_symlink(target, link_dir.path() / "secret.key");
  EXPECT_FALSE(SecretProtector(link_dir.path() / "secret.key").protect("s", "p").ok());

  TempDir folder_dir;
  fs::create_directory(folder_dir.path() / "secret.key");
  EXPECT_FALSE(SecretProtector(folder_dir.path() / "secret.key").protect("s", "p").ok());

  // Refused at once: opening it to wait for a writer would hold every protect and unprotect.
  TempDir fifo_dir;
  ASSERT_EQ(::mkfifo((fifo_dir.path() / "secret.key").c_str(), 0600), 0);
  const auto fifo = SecretProtector(fifo_dir.path() / "secret.key").protect("s", "p");
  ASSERT_FALSE(fifo.ok());
  // Checks the reason as well, since a refusal over size or mode would not show that the file type
  // was looked at.
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();
}

TEST_F(SecretProtectorTest, RacingFirstUsesAgreeOnOneKey) {
  constexpr int racers = 8;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> sealed(racers);
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      // One object per thread, so no lock inside an object can settle the race; agreement has to
      // come through the key file.
      SecretProtector own(key_file);
      sealed[i] = own.protect("same", "p").value_or("failed");
    });
  }
  for (auto& t : threads) t.join();
  SecretProtector reader(key_file);
  for (int i = 0; i < racers; ++i) {
    SCOPED_TRACE(i);
    // A thread that sealed under a key which then lost the race would show up here as not
    // readable, and so would the text "failed" from a protect() that did not work.
    EXPECT_EQ(reader.unprotect(sealed[i], "p").value_or("not readable"), "same");
  }
  // One entry means that the threads that lost the race left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), {}), 1);
}

TEST(SecretProtectorKeyFile, DefaultLocationIsOutsideTheDataDirectory) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME with .config added. With no
  // absolute path in either variable the result is an empty path.
  const std::vector<Case> cases = {
      {"/x/config", "/home/u", "/x/config/palvenor/secret.key"},
      {"relative", "/home/u", "/home/u/.config/palvenor/secret.key"},
      {nullptr, "/home/u", "/home/u/.config/palvenor/secret.key"},
      {nullptr, nullptr, ""},
      // A relative HOME would make the key's place depend on the working folder.
      {nullptr, "home/u", ""},
      {"relative", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(SecretProtector::default_key_file(), fs::path(c.expected));
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  // Making the object without a usable location is allowed; the failure comes from protect(), with
  // a message that names both variables.
  const auto sealed = SecretProtector().protect("s", "p");
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(sealed.error().find("neither XDG_CONFIG_HOME nor HOME is an absolute path"), std::string::npos);
}

}  // namespace
