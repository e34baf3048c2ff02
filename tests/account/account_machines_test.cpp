/*
 * Checks the way a machine takes from the site's list into a record, from there into a cache file
 * and back, and the short label shown for a host id. Records for the round trip are built by the
 * same conversion the first test covers, so a fault there shows up in the cache test too. A cache
 * answers only for the site origin it was saved with, and one reader also asks for the same user.
 * The link error and the local endpoint id sit in a shared memo that the view reads, so the
 * clearing test sets both before it looks at the view.
 */
#include "machines/account_machines.hpp"

#include <gtest/gtest.h>

#include "core/base32.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::machines {
namespace {

using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;

// A real Ed25519 public key, needed because ids that are not on the curve are refused. Its first
// eight digits, d75a9801, are the label expected for a machine without one.
constexpr std::string_view key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(AccountMachineFromWire, Table) {
  const std::string b32 = base32_encode(hex_decode_lower(key_hex).value());
  std::string off_curve(64, '0');
  // The first byte becomes 0x02 and the rest stay zero, which is y = 2 in Ed25519's little-endian
  // form. Length and digits are fine, so only the curve check can refuse this id.
  off_curve[1] = '2';
  struct Case {
    const char* name;
    WireMachine wire;
    // Unset when the machine must be refused. For base32 input the expected id is the lower-cased
    // base32 text, not its hex form.
    std::optional<std::string> id;
    // Empty means that the label must fall back to the first eight characters of the id.
    std::string label;
  };
  const std::vector<Case> cases = {
      {"upper hex among spaces", {.id = "  " + ascii_upper(key_hex) + " ", .label = "  Desk  "}, std::string(key_hex), "Desk"},
      {"base32 any case", {.id = b32, .label = std::nullopt}, [&] {
         std::string lower = b32;
         for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return lower;
       }(), ""},
      {"blank label", {.id = std::string(key_hex), .label = "   "}, std::string(key_hex), "d75a9801"},
      {"empty label", {.id = std::string(key_hex), .label = ""}, std::string(key_hex), "d75a9801"},
      {"63 digits", {.id = std::string(key_hex.substr(1))}, std::nullopt, ""},
      {"65 digits", {.id = std::string(key_hex) + "a"}, std::nullopt, ""},
      {"not hex", {.id = "x" + std::string(key_hex.substr(1))}, std::nullopt, ""},
      {"off the curve", {.id = off_curve}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, before the call, so that a warning from an earlier row cannot
    // satisfy this one.
    LogCapture logs;
    auto machine = account_machine_from_wire(c.wire);
    // A mismatch ends the test here, because the lines below dereference both optionals.
    ASSERT_EQ(machine.has_value(), c.id.has_value());
    if (!machine) {
      EXPECT_TRUE(logs.find("account machines: the site listed a machine with a bad id; skipping it"));
      continue;
    }
    EXPECT_EQ(machine->id, *c.id);
    EXPECT_EQ(machine->host_id, "p2p:" + *c.id);
    if (!c.label.empty()) {
      EXPECT_EQ(machine->label, c.label);
    }
    if (c.label.empty()) {
      EXPECT_EQ(machine->label, c.id->substr(0, 8));
    }
  }
}

TEST(MachinesCache, FileRoundTripAndReaders) {
  TempDir dir;
  const auto path = machines_cache_path(dir.path());
  CacheFile cache{.site_origin = "https://s.example", .user_id = "u1", .fetched_at_ms = 42,
                  .machines = {*account_machine_from_wire({.id = std::string(key_hex), .label = "Desk",
                                                           .relays = {"https://r/"}, .online = true})}};
  ASSERT_TRUE(save_machines_cache(path, cache));
  const std::string text = read_file(path);
  // An unset time is written as an explicit null. The reader takes both null and a missing key, as
  // the "no last_seen key" row of the next test shows.
  EXPECT_NE(text.find("\"last_seen_at_ms\": null"), std::string::npos) << text;
  // Trailing slashes on the asked origin are ignored, but letter case is not: the capital S below
  // finds nothing.
  auto loaded = load_machines_cache(path, "https://s.example///");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->machines, cache.machines);
  EXPECT_FALSE(load_machines_cache(path, "https://S.example"));
  EXPECT_TRUE(cached_machines_for(path, "https://s.example", "u1"));
  // Same site, other user: the origin alone must not be enough to hand out the cached machines.
  EXPECT_FALSE(cached_machines_for(path, "https://s.example", "u2"));
  // The given ids are joined with the cached ones without repeats. The key is in both lists and
  // appears once, and p2p:other stays although no cached machine has it.
  EXPECT_EQ(known_p2p_host_ids({"p2p:" + std::string(key_hex), "p2p:other"}, path, "https://s.example"),
            (std::vector<std::string>{"p2p:" + std::string(key_hex), "p2p:other"}));
  EXPECT_EQ(known_p2p_host_ids({}, path, "https://s.example"),
            (std::vector<std::string>{"p2p:" + std::string(key_hex)}));
}

TEST(MachinesCache, UnreadableFilesTable) {
  const std::string machine =
      R"({"id":"a","host_id":"p2p:a","label":"A","relays":[],"online":false})";
  struct Case {
    const char* name;
    // Unset means that no file is written, which is quiet; an empty string writes an empty file,
    // which warns.
    std::optional<std::string> content;
    bool loads;
    bool warns;
  };
  // A missing last_seen_at_ms is tolerated, while a machine without relays fails the whole file. A
  // repeated key is refused even though both values agree.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, false},
      {"empty", "", false, true},
      {"white space", "  \n", false, true},
      {"no last_seen key", R"({"site_origin":"o","user_id":"u","fetched_at_ms":1,"machines":[)" + machine + "]}",
       true, false},
      {"machine without relays",
       R"({"site_origin":"o","user_id":"u","fetched_at_ms":1,"machines":[{"id":"a","host_id":"h","label":"l","online":true}]})",
       false, true},
      {"duplicate key", R"({"site_origin":"o","site_origin":"o","user_id":"u","fetched_at_ms":1,"machines":[]})",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = machines_cache_path(dir.path());
    if (c.content) {
      EXPECT_TRUE(write_file(path, *c.content));
    }
    LogCapture logs;
    auto loaded = load_machines_cache(path, "o");
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (loaded) {
      // The one row that loads holds one machine, so at(0) has something to read.
      EXPECT_FALSE(loaded->machines.at(0).last_seen_at_ms);
    }
    EXPECT_EQ(logs.find("account_machines.json failed to parse; ignoring it").has_value(), c.warns);
  }
}

TEST(MachinesCache, ClearDeletesAndEmptiesTheLinkError) {
  TempDir dir;
  EXPECT_TRUE(write_file(machines_cache_path(dir.path()), "{}"));
  // Both fields are set to show which one clearing resets: in the view link_error turns to null,
  // while local_endpoint_id is still abc.
  machines_memo().with([](MachinesMemoData& memo) {
    memo.link_error = "Desk: failed";
    memo.local_endpoint_id = "abc";
  });
  LogCapture logs;
  clear_machines_cache(dir.path());
  clear_machines_cache(dir.path());  // already gone: quiet
  EXPECT_FALSE(std::filesystem::exists(machines_cache_path(dir.path())));
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(account_machines_view_json(account_machines_view({}, std::nullopt, std::nullopt)),
            R"({"machines":[],"fetched_at_ms":null,"error":null,"local_endpoint_id":"abc","link_error":null})");
}

// Both p2p: prefixes of p2p:p2p:desk go, and a longer id is cut to eight bytes. If the cut would
// fall inside a UTF-8 character the text stays whole: in the last row bytes 7 and 8 form one
// letter, so all twelve bytes are kept.
TEST(HostLabel, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"local", "This machine"},
      {"p2p:", ""},
      {"p2p:p2p:desk", "desk"},
      {"p2p:" + std::string(key_hex), "d75a9801"},
      {"shortone", "shortone"},
      {"abcdefg\xC3\xA9xyz", "abcdefg\xC3\xA9xyz"},  // byte 8 continues a character
  };
  for (const auto& [host, label] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(host_label(host), label);
  }
}

}  // namespace
}  // namespace palv::machines
