// Dial targets of paired and account machines, and the machine list of the tools.
#include "machines/dial_targets.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "machines/account_machines.hpp"
#include "machines/pairings.hpp"
#include "machines/sample_ids.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::machines {
namespace {

using testkit::TempDir;
using testkit::write_file;

constexpr std::string_view site = "https://site.example";

// Builds the JSON by hand for the endpoint hex_id with one relay, then encodes it without padding
// behind the prefix. The relay and the token go in unescaped, so neither may hold a quote or a
// backslash.
std::string pairing_string(std::string_view relay, std::string_view token) {
  return std::string(pairing_prefix) +
         base64_encode(R"({"id":")" + std::string(hex_id) + R"(","relays":[")" + std::string(relay) +
                           R"("],"token":")" + std::string(token) + R"("})",
                       base64_url_safe_no_pad);
}

// Counts exact matches of the whole message, so a log text with one word changed counts as 0.
std::size_t count(const LogCapture& logs, std::string_view message) {
  std::size_t n = 0;
  for (const LogRecord& record : logs.records()) n += record.message == message ? 1 : 0;
  return n;
}

class DialTargets : public ::testing::Test {
 protected:
  // Replaces the account's machine cache for one test step. The default origin is the site of
  // `paths`, so passing another origin makes the cached list belong to a different site. The
  // lookups are given no user id, and machines cached for "someone-else" are still found. A failed
  // ASSERT here leaves only this helper, not the test.
  void cache(std::vector<AccountMachine> machines, std::string origin = std::string(site),
             std::string user = "someone-else") {
    CacheFile file{.site_origin = std::move(origin), .user_id = std::move(user), .fetched_at_ms = 1,
                   .machines = std::move(machines)};
    ASSERT_TRUE(save_machines_cache(paths.account_machines_path, file));
  }
  // The host id is the endpoint id behind "p2p:", the form that lookup() is asked with. The label
  // "Desk" comes back in the error text for a machine without a relay.
  AccountMachine machine(std::vector<std::string> relays, std::string id = std::string(hex_id)) {
    return AccountMachine{.id = id, .host_id = "p2p:" + id, .label = "Desk", .relays = std::move(relays),
                          .online = true, .last_seen_at_ms = std::nullopt};
  }
  // The answer is one of three: a DecodedPairing to dial, a string that says why a known machine
  // can't be dialled, or NotKnown.
  DialLookup lookup(std::string_view host_id) { return resolve_p2p_target(paths, host_id, relays_source); }

  TempDir dir;
  // The site has a trailing "/" here and none in the cache that cache() writes, so each test that
  // finds a cached machine also shows that the slash makes no difference. `dir` has to be declared
  // before this member, whose initializer uses it.
  MachinePaths paths = machine_paths(dir.path(), std::string(site) + "/");
  std::vector<std::string> configured{"https://configured.example"};
  // Reads `configured` at each call instead of copying it, so a test can change the relays between
  // two lookups.
  RelayUrlsSource relays_source = [this] { return configured; };
  const std::string host = "p2p:" + std::string(hex_id);
};

// The account machine stays cached through both halves, so each half also shows that it is not
// used while a pairing is saved for the host.
TEST_F(DialTargets, TheSavedPairingWinsWithItsTokenAndADamagedOneGivesItsError) {
  cache({machine({"https://account-relay.example"})});
  ASSERT_TRUE(save_pairing(paths.pairings_path, host, pairing_string("https://paired.example", "tok")));
  auto found = lookup(host);
  ASSERT_TRUE(std::holds_alternative<DecodedPairing>(found));
  const auto& target = std::get<DecodedPairing>(found);
  EXPECT_EQ(target.token, "tok");
  ASSERT_EQ(target.relays.size(), 1u);
  EXPECT_EQ(target.relays[0].href(), "https://paired.example/");

  // The trailing "=" is padding, which the unpadded base64url of a pairing string does not allow.
  // The lookup gives that error and does not fall back to the cached account machine.
  ASSERT_TRUE(write_pairings(paths.pairings_path, {{host, "palvenorp2p1:e30="}}));
  found = lookup(host);
  ASSERT_TRUE(std::holds_alternative<std::string>(found));
  EXPECT_EQ(std::get<std::string>(found), "pairing string is not valid base64url: Invalid padding");
}

TEST_F(DialTargets, AnAccountMachineIsDialledWithoutATokenThroughTheRelaysThatParse) {
  // The first relay does not parse and is dropped without failing the lookup, so exactly one of
  // the two is left.
  cache({machine({"not a url", "https://account-relay.example"})});
  auto found = lookup(host);
  ASSERT_TRUE(std::holds_alternative<DecodedPairing>(found));
  EXPECT_FALSE(std::get<DecodedPairing>(found).token);
  ASSERT_EQ(std::get<DecodedPairing>(found).relays.size(), 1u);
  EXPECT_EQ(std::get<DecodedPairing>(found).relays[0].href(), "https://account-relay.example/");

  // The string handed to the tools decodes to the same machine, without a token.
  auto pairing = pairing_for_machine(paths, host, relays_source);
  ASSERT_TRUE(pairing);
  auto decoded = decode_pairing(*pairing);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->endpoint_id.text(), hex_id);
  EXPECT_FALSE(decoded->token);

  // A list with only an unusable relay and an empty list end alike: no relay of the machine is
  // left, and the configured ones take their place.
  for (auto relays : {std::vector<std::string>{"::"}, std::vector<std::string>{}}) {
    cache({machine(relays)});
    found = lookup(host);
    ASSERT_TRUE(std::holds_alternative<DecodedPairing>(found));
    EXPECT_EQ(std::get<DecodedPairing>(found).relays.at(0).href(), "https://configured.example/");
  }
  // The machine cached last has no relays of its own, so once the configured one does not parse
  // either, nothing is left to dial. The machine is still known, hence an error with its label and
  // not NotKnown.
  configured = {"also not a url"};
  found = lookup(host);
  ASSERT_TRUE(std::holds_alternative<std::string>(found));
  EXPECT_EQ(std::get<std::string>(found), "Desk has reported no relay to reach it by");
}

TEST_F(DialTargets, WhatCountsAsNotKnownAndABadCachedId) {
  EXPECT_TRUE(std::holds_alternative<NotKnown>(lookup(host)));  // no files at all
  // The same machine in a list fetched from another site does not count.
  cache({machine({"https://r.example"})}, "https://other.example");
  EXPECT_TRUE(std::holds_alternative<NotKnown>(lookup(host)));
  cache({machine({"https://r.example"})});
  // Index 4 is the first character after "p2p:", so only the hex id changes case. The list was
  // cached again for the right site just above, which leaves the case as the one reason for not
  // finding it.
  std::string upper = host;
  for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(std::holds_alternative<NotKnown>(lookup(upper)));

  // The id has the 64 hex digits of a key but is no valid public key. The cache takes it, and only
  // the lookup refuses it, with an error because the machine is listed.
  const std::string bad(64, 'f');
  cache({machine({"https://r.example"}, bad)});
  auto found = lookup("p2p:" + bad);
  ASSERT_TRUE(std::holds_alternative<std::string>(found));
  EXPECT_EQ(std::get<std::string>(found), "the account lists a machine with a bad id: data is not a valid public key");
  // Capturing starts after the lookup above, so the one record counted below comes from
  // pairing_for_machine, which returns nothing and logs the reason.
  LogCapture logs;
  EXPECT_FALSE(pairing_for_machine(paths, "p2p:" + bad, relays_source));
  EXPECT_EQ(count(logs, "account machine can't be dialled"), 1u);
}

TEST_F(DialTargets, NamedMachinesKeepTheirOrderAndLoseThoseWithoutAPairing) {
  cache({machine({"https://r.example"})});
  const auto ssh_path = dir.path() / "ssh_hosts.json";
  // "p2p:nothing" gets an SSH entry as well, to show that such an entry alone does not keep a
  // machine in the list.
  ASSERT_TRUE(hosts::save_ssh_hosts(ssh_path, {{host, {"desk", "/d"}}, {"p2p:nothing", {"n", "/n"}}}));
  LogCapture logs;
  EXPECT_TRUE(resolve_net_machines({}, paths, ssh_path, relays_source).empty());
  EXPECT_EQ(count(logs, "no pairing or account machine for a named machine; leaving it out"), 0u);
  // Two names may share one host id: both are kept, each under its own name. Only "nothing" is
  // left out, which makes two machines and one log record.
  auto resolved = resolve_net_machines({{"nothing", "p2p:nothing"}, {"desk", host}, {"desk-again", host}}, paths,
                                       ssh_path, relays_source);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].name, "desk");
  EXPECT_EQ(resolved[1].name, "desk-again");
  ASSERT_TRUE(resolved[0].ssh);
  EXPECT_EQ(resolved[0].ssh->alias, "desk");
  EXPECT_EQ(count(logs, "no pairing or account machine for a named machine; leaving it out"), 1u);
}

// The SSH host file is read afresh for each named machine, one left out too: a file that does not
// parse is said once per machine, and each machine sees the file as it is when its turn comes.
TEST_F(DialTargets, NamedMachinesEachReadTheSshHostFile) {
  cache({machine({"https://r.example"})});
  const auto ssh_path = dir.path() / "ssh_hosts.json";
  {
    // The inner block closes the stream, so the broken text is on disk before the machines are
    // resolved.
    std::ofstream broken(ssh_path);
    broken << "{broken";
  }
  LogCapture logs;
  auto resolved =
      resolve_net_machines({{"desk", host}, {"nothing", "p2p:nothing"}, {"desk-again", host}}, paths, ssh_path,
                           relays_source);
  // Three names went in and two machines come out, yet the parse failure is logged three times,
  // since the name that is left out reads the file too. An unreadable file costs a machine its SSH
  // entry, not its place in the list.
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_FALSE(resolved[0].ssh);
  EXPECT_EQ(count(logs, "ssh_hosts.json failed to parse; ssh-installed machines fall back to the relay"), 3u);
}

}  // namespace
}  // namespace palv::machines
