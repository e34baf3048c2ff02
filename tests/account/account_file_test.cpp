/*
 * Tests how the account file is parsed, saved, loaded and removed, on real files in a temporary
 * folder. The fixture gives each test its own folder, key and store, so no state passes between
 * tests. Two tests run tables of cases: one feeds text straight to the parser, the other puts a
 * file on disk and checks both the load's result and its log message. The save test inspects the
 * raw bytes and modes before loading the session back.
 */
#include "account/account_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/logging.hpp"
#include "core/secret_protector.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::account {
namespace {

using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;

class AccountFileTest : public ::testing::Test {
 protected:
  // Declared first because the two members below build their paths from it, and members are
  // initialised in declaration order.
  TempDir dir;
  SecretProtector protector{dir / "keys/secret.key"};
  AccountFileStore store{dir / "data", protector};

  // Seals a token under token_purpose, the purpose that the accepted "protected token" case relies
  // on.
  std::string protected_token(std::string_view token) {
    auto sealed = protector.protect(token, token_purpose);
    EXPECT_TRUE(sealed);
    return sealed.value();
  }
};

TEST_F(AccountFileTest, ReaderTable) {
  const std::string user = R"("user":{"id":"u1","name":"Ann","email":"a@x","email_verified":true})";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // ok: the token read; refused: a secret the text holds, which the error must not quote.
    std::string token = "tok-1";
  };
  const std::string sealed = protected_token("tok-sealed");
  // Sealed with the same protector, so only the differing purpose can be the ground for refusal.
  const std::string other_purpose = protector.protect("tok", "relay key").value();
  const std::string damaged = "palvenor-protected:v1:AAAA";
  // Refused cases that name no token search the error for the default "tok-1", so their text must
  // contain it; the two blank inputs set "" to skip that search. The NUL case passes its length,
  // 19, because a plain literal would end at the NUL. What precedes that NUL is a complete object,
  // so a parser stopping there would wrongly accept it.
  const std::vector<Case> cases = {
      {"plain token", R"({"token":"tok-1",)" + user + "}", true},
      {"protected token", R"({"token":")" + sealed + R"(",)" + user + "}", true, "tok-sealed"},
      {"protected for another purpose", R"({"token":")" + other_purpose + R"(",)" + user + "}", false,
       other_purpose},
      {"damaged protected token", R"({"token":")" + damaged + R"(",)" + user + "}", false, damaged},
      {"duplicate key", R"({"token":"tok-a","token":"tok-b",)" + user + "}", false, "tok-b"},
      {"duplicate key in user",
       R"({"token":"tok-1","user":{"id":"u1","id":"u2","name":"","email":"e","email_verified":false}})", false},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"token":"tok-1",)" + user + "}", false},
      {"missing token", "{" + user + "}", false, "a@x"},
      {"missing user", R"({"token":"tok-1"})", false},
      {"missing email_verified",
       R"({"token":"tok-1","user":{"id":"u","name":"n","email":"e","image":null}})", false},
      {"image null", R"({"token":"tok-1","user":{"id":"u1","name":"Ann","email":"a@x","email_verified":true,"image":null}})", true},
      {"checked_at_ms not integer", R"({"token":"tok-1",)" + user + R"(,"checked_at_ms":1.5})", false},
      {"unknown keys ignored", R"({"token":"tok-1","x":1,)" + user + R"(,"site_origin":null})", true},
      {"trailing text", R"({"token":"tok-1",)" + user + "} x", false},
      {"NUL then more text", R"({"token":"tok-1",)" + user + std::string("}\0{\"token\":\"tok-2\"}", 19),
       false},
      {"bad JSON inside the token", R"({"token":"tok-1)" "\x01" R"(",)" + user + "}", false},
      {"empty", "", false, ""},
      {"white space only", " \n\t", false, ""},
      {"token with a line break", R"({"token":"a\r\nX-Evil: 1",)" + user + "}", false, "X-Evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_account_file(c.text, protector);
    // Must stop the test on a mismatch: the branches below read the token or the error, and only
    // the matching one is there.
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed ? "" : parsed.error());
    if (c.ok) {
      EXPECT_EQ(parsed->token, c.token);
    } else if (!c.token.empty()) {
      // Without this, a mistyped secret would let the next check pass without testing anything.
      ASSERT_NE(c.text.find(c.token), std::string::npos) << "the case must hold its secret";
      EXPECT_EQ(parsed.error().find(c.token), std::string::npos) << parsed.error();
    }
  }
}

TEST_F(AccountFileTest, SavesProtectedPrettyAndPrivateAndLoadsBack) {
  AccountFile file{.token = "secret-token",
                   .user = {.id = "u1", .name = "Ann", .email = "a@x", .email_verified = false},
                   .checked_at_ms = std::nullopt,
                   .site_origin = "http://127.0.0.1:9"};
  ASSERT_TRUE(store.save(file));  // creates the missing data folder
  const std::string text = read_file(store.path());
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  // Pins the two-space indent and `id` as the first key of `user`.
  EXPECT_NE(text.find("\n  \"user\": {\n    \"id\": \"u1\""), std::string::npos) << text;
  // Absent optional values are written as null, not left out.
  EXPECT_NE(text.find("\"checked_at_ms\": null"), std::string::npos);
  EXPECT_NE(text.find("\"image\": null"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir / "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);

  // The same origin as the one saved; a different one would make load refuse the file.
  auto loaded = store.load("http://127.0.0.1:9");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "secret-token");
  EXPECT_EQ(loaded->user, file.user);
}

// The site origin is compared as exact text: a trailing slash or a capital letter is enough to
// make load return nothing.
TEST_F(AccountFileTest, LoadDecidesBySiteAndLogs) {
  LogCapture logs;
  const std::string user = R"("user":{"id":"u1","name":"","email":"e","email_verified":false})";
  // Made by hand because no save runs in this test and write_file does not create parent folders.
  std::filesystem::create_directories(dir / "data");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool loads;
    const char* log;  // expected message, or nullptr for none
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, nullptr},
      {"no site origin takes the configured one", R"({"token":"t",)" + user + "}", true,
       "account: signed in from account.json"},
      {"same site", R"({"token":"t",)" + user + R"(,"site_origin":"https://s.example"})", true,
       "account: signed in from account.json"},
      {"trailing slash is another site", R"({"token":"t",)" + user + R"(,"site_origin":"https://s.example/"})",
       false, "account.json belongs to another site than the configured one; signed out"},
      {"letter case is another site", R"({"token":"t",)" + user + R"(,"site_origin":"https://S.example"})",
       false, "account.json belongs to another site than the configured one; signed out"},
      {"corrupt", "{", false,
       "account.json failed to parse (corrupt, or from an incompatible version) \xE2\x80\x94 treating as "
       "signed out; sign in again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file; removing a missing one is no error, so the first case
    // passes here too.
    std::filesystem::remove(store.path());
    if (c.content) {
      EXPECT_TRUE(write_file(store.path(), *c.content));
    }
    // The capture spans all cases, so each one looks only for records added after this count.
    const auto before = logs.records().size();
    auto loaded = store.load("https://s.example");
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (loaded) {
      // Also covers the file without an origin, which must come back with the one passed to load.
      EXPECT_EQ(loaded->site_origin, "https://s.example");
    }
    auto records = logs.records();
    if (c.log) {
      // Neighbouring cases expect the same message, so without this check a case that logged
      // nothing could pass on the record of the one before.
      ASSERT_GT(records.size(), before);
      EXPECT_EQ(records.back().message, c.log);
    } else {
      EXPECT_EQ(records.size(), before);
    }
    // Holds for refused and corrupt files too: load reports signed out but leaves the file in
    // place.
    if (c.content) {
      EXPECT_TRUE(std::filesystem::exists(store.path()));  // never removed here
    }
  }
}

TEST_F(AccountFileTest, RemoveIsQuietWhenGone) {
  LogCapture logs;
  // Nothing was saved in this test, so there is no file to delete, and that must not be logged as
  // a failure.
  store.remove();
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace palv::account
