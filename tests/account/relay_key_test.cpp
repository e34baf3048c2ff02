/*
 * Checks how a client's relay identity is parsed, created, sealed, recovered and reported, plus
 * two lookups on configured relays and gateway status. A RelayKeyStore reads relay.key from its
 * data folder, seals it through a SecretProtector whose own key is in a separate file, and holds
 * the key in memory once loaded. A test that needs a restart therefore makes a new store, and one
 * that loses the sealing key makes a new protector as well. Content that does not parse is set
 * aside and replaced, whereas a file that cannot be opened or judged is left alone and gives an
 * error.
 */
#include "machines/relay_key.hpp"

#include "account/gateway_hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/base32.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/secret_protector.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "machines/endpoint_id.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::machines {
namespace {

using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;

// RFC 8032, test 1.
constexpr std::string_view rfc_seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Belongs to the seed above, so the right result of a derivation is known in advance.
constexpr std::string_view rfc_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Spells the same 32 bytes in base32. Without padding that is 52 characters, since 256 bits in
// groups of five need 52; padding would add four more.
std::string base32_of_hex(std::string_view hex, bool lower) {
  auto bytes = hex_decode_lower(hex).value();
  return base32_encode(bytes, {.padded = false, .lower_case = lower});
}

// Stricter than account_machine_from_wire: nothing is trimmed and upper-case hex is refused.
// Base32 is accepted in either case.
TEST(EndpointId, ParsingTable) {
  std::string off_curve(64, '0');
  off_curve[1] = '2';  // y = 2 has no x on the curve
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"RFC 8032 public key", std::string(rfc_public), true},
      {"upper-case hex", ascii_upper(std::string(rfc_public)), false},
      {"base32 upper", base32_of_hex(rfc_public, false), true},
      {"base32 lower", base32_of_hex(rfc_public, true), true},
      {"63 digits", std::string(rfc_public.substr(1)), false},
      {"65 digits", std::string(rfc_public) + "0", false},
      {"non-hex character", "g" + std::string(rfc_public.substr(1)), false},
      {"off-curve bytes", off_curve, false},
      {"surrounding blank", " " + std::string(rfc_public), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = parse_endpoint_id(c.text);
    ASSERT_EQ(id.has_value(), c.ok);
    if (id) {
      // Each accepted spelling must give the same lower-case hex, so that two ids for one key
      // compare equal as text.
      EXPECT_EQ(id->text(), rfc_public);
    }
  }
}

TEST(RelayKey, SeedGivesTheRfcPublicKey) {
  // The 64 hex digits decode to exactly 32 bytes, which fill the array the constructor function
  // takes.
  std::array<std::uint8_t, 32> seed{};
  auto bytes = hex_decode_lower(rfc_seed).value();
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  EXPECT_EQ(RelayKey::from_seed(seed).endpoint_id().text(), rfc_public);
}

// Keeps the sealing key under dir, while several tests put relay.key in a second temporary folder,
// so that either can be damaged alone. The protector is built from dir's path, so dir must stay
// declared first.
class RelayKeyStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  SecretProtector protector{dir / "keys/secret.key"};
};

TEST_F(RelayKeyStoreTest, FileFormsTable) {
  struct Case {
    const char* name;
    std::string content;
    // False does not mean that the call fails: the store then makes a new key, so a usable one
    // comes back with another id.
    bool loads_rfc_key;
  };
  // The last row is sealed by the same protector but for another purpose, and must count as
  // unparsable; otherwise a secret stored for one use could be taken for another. Upper-case hex
  // is refused although base32 may be in either case.
  const std::vector<Case> cases = {
      {"hex", std::string(rfc_seed), true},
      {"hex with line feed", std::string(rfc_seed) + "\n", true},
      {"hex with CR LF", std::string(rfc_seed) + "\r\n", true},
      {"hex among spaces", "  " + std::string(rfc_seed) + "  ", true},
      {"base32", base32_of_hex(rfc_seed, false), true},
      {"base32 lower case", base32_of_hex(rfc_seed, true), true},
      {"upper-case hex refused", ascii_upper(std::string(rfc_seed)), false},
      {"garbage refused", "not a key", false},
      {"protected for another purpose", protector.protect("x", "account token").value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, since a set-aside file left by an earlier one would change the
    // name expected below.
    TempDir data;
    EXPECT_TRUE(write_file(data / "relay.key", c.content));
    LogCapture logs;
    RelayKeyStore store(data.path(), protector);
    auto key = store.load_or_create();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->endpoint_id().text() == rfc_public, c.loads_rfc_key);
    EXPECT_EQ(logs.find("relay key does not parse; making a new one").has_value(), !c.loads_rfc_key);
    if (!c.loads_rfc_key) {
      auto warning = logs.find("relay key does not parse; making a new one");
      EXPECT_EQ(warning->field("path"), (data / "relay.key").string());
      // The file that did not parse is kept under another name, as it was.
      EXPECT_EQ(warning->field("kept"), (data / "relay.key.unreadable").string());
      EXPECT_EQ(read_file(data / "relay.key.unreadable"), c.content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(data / "relay.key.unreadable"));
    }
    // The file is protected afterwards and reads back as the same key in a new process.
    const std::string stored = read_file(data / "relay.key");
    EXPECT_TRUE(SecretProtector::is_protected(stored)) << stored;
    // The new store has nothing in memory, so its id has to come from the sealed file.
    RelayKeyStore next_start(data.path(), protector);
    EXPECT_EQ(next_start.load_or_create()->endpoint_id(), key->endpoint_id());
  }
}

// Four threads ask one store at the same moment for a key that does not exist yet. They must all
// get the same id from a single creation.
TEST_F(RelayKeyStoreTest, MakesAKeyOnceInAMissingFolderAndCachesIt) {
  LogCapture logs;
  RelayKeyStore store(dir / "new/data", protector);
  // One slot for each thread, sized in advance. No thread touches another's slot and the vector
  // does not grow while they run, so the writes need no lock.
  std::vector<EndpointId> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&store, &slot] { slot = store.load_or_create().value().endpoint_id(); });
  }
  // All threads must be joined before the slots are read, since the join is what makes their
  // writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& id : seen) EXPECT_EQ(id, seen[0]);
  std::size_t made = 0;
  // Adds 0 or 1 for each record. Equal ids alone would not show a key that was made and then
  // thrown away, but a second record would.
  for (const auto& record : logs.records()) made += record.message == "made a relay key";
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(logs.find("made a relay key")->field("id"), seen[0].text());
  EXPECT_EQ(logs.find("made a relay key")->field("file"), "relay.key");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "new/data/relay.key").c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // The parent was missing too, so both folders were made by the store and both must be closed to
  // other users.
  for (const char* folder : {"new", "new/data"}) {
    ASSERT_EQ(::stat((dir / folder).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700) << folder;
  }
  // Replacing the file while running changes nothing until the next start.
  EXPECT_TRUE(write_file(dir / "new/data/relay.key", std::string(rfc_seed)));
  // The file now holds the RFC seed, so an id read from it would differ from the one in memory.
  EXPECT_EQ(store.endpoint_ids().at(0), seen[0]);
}

TEST_F(RelayKeyStoreTest, AFolderThatCannotBeMadeGivesNoIdAndEveryCallTriesAgain) {
  EXPECT_TRUE(write_file(dir / "blocker", "x"));  // a file where the data folder should be
  LogCapture logs;
  RelayKeyStore store(dir / "blocker/data", protector);
  auto key = store.load_or_create();
  ASSERT_FALSE(key);
  // Only the start is compared; what follows the prefix depends on the failed system operation.
  EXPECT_EQ(key.error().rfind("saving relay.key: ", 0), 0u);
  // Here the same failure becomes an empty list and a warning, where load_or_create returns an
  // error.
  EXPECT_TRUE(store.endpoint_ids().empty());
  auto warning = logs.find("no relay key for this app");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("err")->rfind("saving relay.key: ", 0), 0u);
  std::filesystem::remove(dir / "blocker");
  // The failure was not remembered: with the blocker gone, the same store makes the folder and a
  // key.
  EXPECT_EQ(store.endpoint_ids().size(), 1u);
}

// A lost or replaced key file leaves relay.key sealed with a key that is gone: a new key is
// made, and the old file is kept aside (never overwritten) so that putting the key file back
// brings the identity back.
TEST_F(RelayKeyStoreTest, ALostKeyFileSetsTheSealedKeyAsideInsteadOfOverwritingIt) {
  TempDir data;
  // The store is a temporary that ends with the statement, so later loads cannot be answered from
  // its memory.
  const auto first = RelayKeyStore(data.path(), protector).load_or_create().value().endpoint_id();
  const std::string sealed_first = read_file(data / "relay.key");
  // Kept so that the sealing key can be put back at the end, after the loop has deleted it twice.
  const std::string key_bytes = read_file(dir / "keys/secret.key");

  std::vector<std::string> sealed;
  // The second loss shows the naming: relay.key.unreadable is taken by then, so the next file must
  // become relay.key.unreadable.1.
  for (int loss = 0; loss < 2; ++loss) {
    SCOPED_TRACE(loss);
    std::filesystem::remove(dir / "keys/secret.key");
    // With its key file gone the protector starts over with a new key, and the existing relay.key
    // no longer opens.
    SecretProtector fresh{dir / "keys/secret.key"};
    LogCapture logs;
    auto made = RelayKeyStore(data.path(), fresh).load_or_create();
    ASSERT_TRUE(made) << made.error();
    EXPECT_NE(made->endpoint_id(), first);
    const std::string kept = loss == 0 ? "relay.key.unreadable" : "relay.key.unreadable.1";
    EXPECT_EQ(logs.find("relay key does not parse; making a new one")->field("kept"), (data / kept).string());
    sealed.push_back(read_file(data / kept));
  }
  EXPECT_EQ(sealed[0], sealed_first);
  // The second file set aside is the key made in the first round, so the original has been neither
  // moved nor overwritten.
  EXPECT_NE(sealed[1], sealed_first);

  // The old key file and the old relay.key together give the old identity back.
  std::filesystem::remove(dir / "keys/secret.key");
  // The mode is narrowed right after writing, because a key file that others may read is refused,
  // as the next test shows.
  EXPECT_TRUE(write_file(dir / "keys/secret.key", key_bytes));
  ::chmod((dir / "keys/secret.key").c_str(), 0600);
  // The rename replaces the relay.key of the last round, which was sealed with a key that has now
  // been removed.
  std::filesystem::rename(data / "relay.key.unreadable", data / "relay.key");
  SecretProtector restored{dir / "keys/secret.key"};
  EXPECT_EQ(RelayKeyStore(data.path(), restored).load_or_create().value().endpoint_id(), first);
}

// A key file that is refused (here: others may read it) cannot tell whether relay.key is
// sound, so relay.key is left as it is and the error names the key file's fault.
TEST_F(RelayKeyStoreTest, ARefusedKeyFileLeavesRelayKeyAlone) {
  TempDir data;
  (void)RelayKeyStore(data.path(), protector).load_or_create().value();
  const std::string before = read_file(data / "relay.key");
  // Mode 0644 lets the group and others read the key file; its contents stay correct.
  ASSERT_EQ(::chmod((dir / "keys/secret.key").c_str(), 0644), 0);
  SecretProtector loose{dir / "keys/secret.key"};
  LogCapture logs;
  auto key = RelayKeyStore(data.path(), loose).load_or_create();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().rfind("reading relay.key: ", 0), 0u) << key.error();
  // The error has to name the cure as well, since the fault is in the key file and not in the
  // relay.key it begins with.
  EXPECT_NE(key.error().find("chmod 600"), std::string::npos) << key.error();
  EXPECT_EQ(read_file(data / "relay.key"), before);
  EXPECT_FALSE(std::filesystem::exists(data / "relay.key.unreadable"));
  // Handling this like an unparsable key would move a sound identity out of the way and start a
  // new one, although a change of mode is enough to recover it.
  EXPECT_FALSE(logs.find("relay key does not parse; making a new one"));
}

// A relay.key that is there but cannot be opened may hold this client's identity: it is
// neither replaced by a new key nor set aside, and every call says so.
TEST_F(RelayKeyStoreTest, ARelayKeyThatCannotBeOpenedIsLeftAsItIs) {
  const struct {
    const char* name;
    // Returns void because the ASSERT macros leave a function with a bare return. A failure inside
    // ends only the lambda, not the test.
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const std::filesystem::path& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); }},
  };
  // The FIFO also shows that the store does not simply open the path: opening a FIFO for reading
  // normally blocks until a writer appears, and the test would hang.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const auto path = data / "relay.key";
    c.make(path);
    // symlink_status does not follow links, so the entry itself is compared before and after.
    const auto kind = std::filesystem::symlink_status(path).type();
    RelayKeyStore store(data.path(), protector);
    // The second call must give the same error, so the first may neither change what is on disk
    // nor leave a key in memory.
    for (int call = 0; call < 2; ++call) {
      auto key = store.load_or_create();
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), "reading relay.key: not a regular file; repair or remove " + path.string());
    }
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind);
    EXPECT_FALSE(std::filesystem::exists(data / "relay.key.unreadable"));
  }
}

// URLs are compared in normal form, so host case, an explicit port 443 and the slash after the
// host make no difference. Paths are compared as they stand: /r/ and /r are two relays. An empty
// setting matches nothing.
TEST(ConfiguredRelay, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    std::string url;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"host case", {"https://Relay.Example.com"}, "https://relay.example.com/", true},
      {"explicit default port", {"https://relay.example.com:443"}, "https://relay.example.com", true},
      {"slash after host", {"https://relay.example.com/"}, "https://relay.example.com", true},
      {"path with trailing slash", {"https://relay.example.com/r/"}, "https://relay.example.com/r", false},
      {"second item", {"https://a.example", "https://b.example"}, "https://b.example", true},
      {"empty setting", {}, "https://relay.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_configured_relay(Url::parse(c.url).value(), c.configured), c.expected);
  }
}

TEST(LocalGatewayEndpoint, FromSystemStatusTable) {
  struct Case {
    const char* name;
    // In nlohmann's brace syntax a list of pairs that each start with a string becomes an object,
    // so {{"version", "1"}} is an object with one key. The last row asks for an array explicitly.
    nlohmann::json result;
    bool found;
  };
  const std::vector<Case> cases = {
      {"id", {{"p2p_endpoint_id", rfc_public}, {"version", "1"}}, true},
      {"missing", {{"version", "1"}}, false},
      {"a number", {{"p2p_endpoint_id", 7}}, false},
      {"not an id", {{"p2p_endpoint_id", "abc"}}, false},
      {"not an object", nlohmann::json::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status comes from another process, so an absent key, a wrong type or a result that is no
    // object must give no id and must not throw.
    auto id = account::endpoint_from_system_status(c.result);
    EXPECT_EQ(id.has_value(), c.found);
  }
}

}  // namespace
}  // namespace palv::machines
