// The readers of the site's machine list, the cached machines and a gateway's account users.
#include "machines/records.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "machines/account_machines.hpp"
#include "machines/sample_ids.hpp"

namespace palv::machines {
namespace {


// Pastes `list_text` unparsed into the envelope, so a case can pass null, an object or a broken
// entry where the list belongs. The `other` key comes first and holds an array of its own, so each
// case that reads successfully also shows that an undeclared value ahead of `machines` is skipped.
Result<std::vector<WireMachine>> wire(std::string_view list_text) {
  return parse_wire_machines(R"({"other":[{"x":1}],"machines":)" + std::string(list_text) + "}");
}

TEST(WireMachines, ReadsEachFormAndTakesAbsentKeysAsDefaults) {
  // Only `id` is required. An absent label or time stays an empty optional, while absent relays
  // and online become an empty list and false.
  auto only_id = wire(R"([{"id":"m1"}])");
  ASSERT_TRUE(only_id) << only_id.error();
  const WireMachine& m = only_id->at(0);
  EXPECT_EQ(m.id, "m1");
  EXPECT_FALSE(m.label);
  EXPECT_TRUE(m.relays.empty());
  EXPECT_FALSE(m.online);
  EXPECT_FALSE(m.last_seen_at_ms);

  // Null counts as absent for the two optional fields only; the refusals table holds the same null
  // in `relays` and `online` as errors.
  auto nulls = wire(R"([{"id":"m1","label":null,"last_seen_at_ms":null}])");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->at(0).label);
  EXPECT_FALSE(nulls->at(0).last_seen_at_ms);

  // Three entry forms in one list. The object gives its keys in reverse order and carries a nested
  // value to skip. The arrays are read by position as id, label, relays, online, last_seen_at_ms,
  // and may stop early: `["m3"]` leaves the other four at their defaults, while in the `m4` entry
  // the 7 in fifth place becomes the time.
  auto full = wire(R"([{"last_seen_at_ms":-1,"online":true,"relays":["https://r1","x"],"label":"Box",
                        "id":"m2","skipped":{"deep":[[[{"a":null}]]]}},["m3"],["m4","L",[],false,7]])");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->size(), 3u);
  EXPECT_EQ(full->at(0).last_seen_at_ms, -1);
  EXPECT_TRUE(full->at(0).online);
  EXPECT_EQ(full->at(0).relays, (std::vector<std::string>{"https://r1", "x"}));
  EXPECT_EQ(full->at(0).label, "Box");
  EXPECT_EQ(full->at(1).id, "m3");
  EXPECT_EQ(full->at(2).label, "L");
  EXPECT_EQ(full->at(2).last_seen_at_ms, 7);

  // The reader keeps entries that share an id, so a caller that needs unique ids has to see to
  // that itself.
  auto same_ids = wire(R"([{"id":"m"},{"id":"m"}])");
  ASSERT_TRUE(same_ids);
  EXPECT_EQ(same_ids->size(), 2u);
  EXPECT_TRUE(wire("[]")->empty());
}

TEST(WireMachines, RefusalsTable) {
  // A time must be written as a plain integer: 17e11 and 1.0 are whole numbers by value but are
  // refused for their form, as is -0, and 9223372036854775808 is one more than a signed 64-bit
  // integer holds. Keys match by exact case, so `ID` leaves `id` missing. A repeated declared key
  // is refused even when its first value is null. In the last row one bad entry between two good
  // ones refuses the whole list.
  const char* refused[] = {
      R"([{"id":"m","relays":null}])",
      R"([{"id":"m","online":null}])",
      R"([{"id":"m","online":"true"}])",
      R"([{"id":"m","relays":["a",null]}])",
      R"([{"id":"m","last_seen_at_ms":17e11}])",
      R"([{"id":"m","last_seen_at_ms":1.0}])",
      R"([{"id":"m","last_seen_at_ms":9223372036854775808}])",
      R"([{"id":"m","last_seen_at_ms":-0}])",
      R"([{"ID":"m"}])",
      R"([{"id":null}])",
      R"([{"id":"m","id":"n"}])",
      R"([{"id":"m","label":null,"label":"x"}])",
      R"([["m",null,[],false,null,"sixth"]])",
      R"([[]])",
      R"(["m"])",
      R"([null])",
      R"(null)",
      R"({"id":"m"})",
      R"([{"id":"a"},{"id":"b","online":"yes"},{"id":"c"}])",
  };
  for (const char* list : refused) EXPECT_FALSE(wire(list)) << list;
  EXPECT_FALSE(parse_wire_machines(R"({"machines":[],"machines":[]})"));
  // The positional envelope, and keys no field uses given twice, are read; so are declared keys
  // repeated inside values the records skip (under a key they do not declare, or deeper).
  for (const char* body : {R"([[{"id":"m"}]])", R"({"machines":[{"id":"m"}],"next":1,"next":2})",
                           R"({"machines":[{"id":"m","extra":1,"extra":2}]})",
                           R"({"machines":[{"id":"m","extra":{"id":1,"id":2}}]})",
                           R"({"machines":[{"id":"m","extra":[{"label":1,"label":2}]}]})",
                           R"({"other":{"machines":[],"machines":[]},"machines":[{"id":"m"}]})",
                           R"({"machines":[{"id":"m","nested":{"machines":1,"machines":2}}]})"}) {
    // Each body holds exactly one machine, `m`, so a repeated key that ended or replaced the list
    // would show in the size or the id.
    auto read = parse_wire_machines(body);
    ASSERT_TRUE(read) << body << ": " << read.error();
    ASSERT_EQ(read->size(), 1u) << body;
    EXPECT_EQ(read->at(0).id, "m");
  }
  // The positional envelope has exactly one element, the list: `[]` has none and `[[],[]]` has one
  // too many. `machines` has no default either, so an empty object is refused rather than read as
  // an empty list.
  EXPECT_FALSE(parse_wire_machines("[]"));
  EXPECT_FALSE(parse_wire_machines(R"([[],[]])"));
  EXPECT_FALSE(parse_wire_machines(R"({})"));
  EXPECT_FALSE(parse_wire_machines("not json"));

  // The accepted side of the range: both ends of the signed 64-bit integers are read exactly, and
  // a plain 0 is a value, unlike the refused -0.
  auto extremes = wire(R"([{"id":"a","last_seen_at_ms":9223372036854775807},{"id":"b","last_seen_at_ms":-9223372036854775808},
                           {"id":"c","last_seen_at_ms":0}])");
  ASSERT_TRUE(extremes) << extremes.error();
  EXPECT_EQ(extremes->at(0).last_seen_at_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(extremes->at(1).last_seen_at_ms, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(extremes->at(2).last_seen_at_ms, 0);
}

// This reader is stricter than the one for the site's list: label, relays and online have no
// defaults here.
TEST(AccountMachineRecord, RequiresAllButLastSeenAndReadsWhatTheCacheWrites) {
  const std::string id(hex_id);
  AccountMachine written{.id = id, .host_id = "p2p:" + id, .label = "Box", .relays = {}, .online = false,
                         .last_seen_at_ms = std::nullopt};
  // The record goes through text and back, so the comparison covers the written form as well. With
  // no last-seen time set, it also shows that whatever the writer puts for an empty optional is
  // read back as empty.
  auto back = read_account_machine(parse_json(dump_json(machine_json(written))).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value(), written);

  // Kept without its braces so that a refused case can append one more member to an otherwise
  // valid record.
  const std::string base = R"("id":"i","host_id":"p2p:i","label":"L","relays":[],"online":true)";
  EXPECT_TRUE(read_account_machine(parse_json("{" + base + "}").value()));
  // The array form needs all six places, with null standing for an unknown time. The object form
  // may leave `last_seen_at_ms` out, but five elements are refused below, and so are seven.
  EXPECT_TRUE(read_account_machine(parse_json(R"(["i","p2p:i","L",[],true,null])").value()));
  const std::string refused[] = {
      R"({"id":"i","host_id":"p2p:i","label":"L","online":true})",
      R"({"id":"i","host_id":"p2p:i","label":null,"relays":[],"online":true})",
      R"({"id":"i","label":"L","relays":[],"online":true})",
      R"(["i","p2p:i","L",[],true])",
      R"(["i","p2p:i","L",[],true,null,1])",
      "{" + base + R"(,"last_seen_at_ms":"1"})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_account_machine(parse_json(text).value())) << text;
}

// The cache file as the object it is written as, or as the array of its four values; a key no
// field uses may repeat, a declared one may not.
TEST(MachinesCacheFile, ReadsBothFormsAndOnlyDeclaredKeysMustBeUnique) {
  const std::string machine = R"({"id":"i","host_id":"p2p:i","label":"L","relays":[],"online":true})";
  // The last text cuts the closing brace off `machine` to add a key inside it, whose value repeats
  // `user_id`, a name declared for the file and not for a machine.
  const std::string accepted[] = {
      R"({"site_origin":"https://s","user_id":"u","fetched_at_ms":5,"machines":[)" + machine + "]}",
      R"(["https://s","u",5,[)" + machine + "]]",
      R"({"site_origin":"https://s","user_id":"u","fetched_at_ms":5,"x":1,"x":2,"machines":[)" + machine + "]}",
      R"({"site_origin":"https://s","user_id":"u","fetched_at_ms":5,"x":{"label":1,"label":2},"machines":[)" +
          machine + "]}",
      R"({"site_origin":"https://s","user_id":"u","fetched_at_ms":5,"machines":[)" +
          machine.substr(0, machine.size() - 1) + R"(,"more":{"user_id":1,"user_id":2}}]})",
  };
  for (const std::string& text : accepted) {
    auto cache = parse_machines_cache(text);
    ASSERT_TRUE(cache) << text << ": " << cache.error();
    EXPECT_EQ(cache->site_origin, "https://s");
    EXPECT_EQ(cache->fetched_at_ms, 5);
    ASSERT_EQ(cache->machines.size(), 1u);
  }
  // A repeated declared key is refused in the envelope and inside a machine, whichever form the
  // envelope has. The array form needs all four values, and the time must be a number, not digits
  // in a string.
  const std::string refused[] = {
      R"({"site_origin":"https://s","user_id":"u","user_id":"v","fetched_at_ms":5,"machines":[]})",
      R"({"site_origin":"https://s","user_id":"u","fetched_at_ms":5,"machines":[{"id":"i","id":"j","host_id":"p2p:i","label":"L","relays":[],"online":true}]})",
      R"(["https://s","u",5,[{"id":"i","host_id":"p2p:i","label":"L","label":"M","relays":[],"online":true}]])",
      R"(["https://s","u",5])",
      R"(["https://s","u","5",[]])",
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_machines_cache(text)) << text;
}

TEST(GatewayAccountUsers, ErrorTextsTable) {
  struct Case {
    const char* users;
    const char* result;  // the ids joined by ",", or the error text
  };
  // The texts are compared whole, so a change of wording fails here. A wrong entry names the
  // struct and a wrong id names the string: in `[[[]]]` the middle array is an entry in positional
  // form, and the innermost sits where its id belongs. Too few and too many elements have
  // different texts.
  const Case cases[] = {
      {R"([{"id":"u1","name":"x"},["u2"]])", "u1,u2"},
      {"[]", ""},
      {"null", "invalid type: null, expected a sequence"},
      {R"({"id":"u"})", "invalid type: map, expected a sequence"},
      {R"(["u1"])", "invalid type: string \"u1\", expected struct GatewayAccountUser"},
      {"[5]", "invalid type: integer `5`, expected struct GatewayAccountUser"},
      {"[true]", "invalid type: boolean `true`, expected struct GatewayAccountUser"},
      {"[1.5]", "invalid type: floating point `1.5`, expected struct GatewayAccountUser"},
      {R"([{"name":"x"}])", "missing field `id`"},
      {R"([{"id":7}])", "invalid type: integer `7`, expected a string"},
      {R"([{"id":null}])", "invalid type: null, expected a string"},
      {"[[]]", "invalid length 0, expected struct GatewayAccountUser with 1 element"},
      {R"([["a","b"]])", "invalid length 2, expected fewer elements in array"},
      {"[[[]]]", "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = read_gateway_account_users(parse_json(c.users).value());
    std::string got;
    if (read) {
      // The comma goes in only once something has been joined, so u1 and u2 give `u1,u2` and an
      // empty list gives an empty string.
      for (const std::string& id : read.value()) got += (got.empty() ? "" : ",") + id;
    } else {
      got = read.error();
    }
    EXPECT_EQ(got, c.result) << c.users;
  }
}

}  // namespace
TEST(CollabPairingRecord, ReadsBothFormsAndNamesWhatIsWrong) {
  struct Case {
    const char* answer;
    const char* result;  // machine|machine_name|pairing, or the error text
  };
  // All three strings are required and none may be null. An extra key in the object is skipped,
  // but a fourth array element is an error, since the array form has no names to skip by.
  const Case cases[] = {
      {R"({"machine":"m","machine_name":"Box","pairing":"p","extra":1})", "m|Box|p"},
      {R"(["m","Box","p"])", "m|Box|p"},
      {R"({"machine":"m","pairing":"p"})", "missing field `machine_name`"},
      {R"({"machine":"m","machine_name":null,"pairing":"p"})", "invalid type: null, expected a string"},
      {R"({"machine":1,"machine_name":"Box","pairing":"p"})", "invalid type: integer `1`, expected a string"},
      {R"(["m","Box"])", "invalid length 2, expected struct Pairing with 3 elements"},
      {R"(["m","Box","p","q"])", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Pairing"},
      {R"("m")", "invalid type: string \"m\", expected struct Pairing"},
  };
  for (const Case& c : cases) {
    auto read = read_collab_pairing(parse_json(c.answer).value());
    // Joining the fields in a fixed order lets one string check all three, and a mix-up between
    // them would show.
    const std::string got = read ? read->machine + "|" + read->machine_name + "|" + read->pairing : read.error();
    EXPECT_EQ(got, c.result) << c.answer;
  }
}

}  // namespace palv::machines
