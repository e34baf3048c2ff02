// Pairing strings and the pairing file.
#include "machines/pairing.hpp"
#include "machines/pairings.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::machines {
namespace {

using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;

// Decoding checks that an id is a point on the curve, so a made-up run of 64 digits could fail
// where a test expects success.
constexpr std::string_view hex_id = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Puts the prefix and valid base64url around any payload, sound or not, so that a test gets past
// those two checks and reaches the JSON and field checks.
std::string wrap(std::string_view payload) {
  return std::string(pairing_prefix) + base64_encode(payload, base64_url_safe_no_pad);
}

// The argument is pasted in as raw JSON, so a caller passes the quotes of a string itself, or a
// bare null.
std::string with_token(std::string_view token_json) {
  return wrap(R"({"id":")" + std::string(hex_id) + R"(","relays":["https://relay.example"],"token":)" +
              std::string(token_json) + "}");
}

// The error comes from the first check that fails: prefix, base64url, JSON and its fields,
// endpoint id, each relay URL, and last that there is a relay at all. The prefix alone gets as far
// as the JSON step, where the empty payload fails.
TEST(DecodePairing, ErrorTextsTable) {
  std::string upper_id(hex_id);
  // Upper-case hex is refused in a pairing string, although account_machine_from_wire accepts it
  // in the site's list. The cast is there because std::toupper is undefined for negative char
  // values.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string text;
    // Compared in full, positions included. Offsets start at 0 after the prefix: in ab+c the plus
    // sign, byte 43, is at offset 2. Columns start at 1 in the decoded JSON: {"relays":[]} has 13
    // characters, so the missing id is reported at column 13, and the repeated token at column 41,
    // where its second key ends.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "pairing string must start with palvenorp2p1:"},
      {"prefix in capitals", "PALVENORP2P1:e30", "pairing string must start with palvenorp2p1:"},
      {"prefix alone", "palvenorp2p1:", "bad pairing payload: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"standard alphabet", "palvenorp2p1:ab+c", "pairing string is not valid base64url: Invalid symbol 43, offset 2."},
      {"padding", "palvenorp2p1:e30=", "pairing string is not valid base64url: Invalid padding"},
      {"split over two lines", "palvenorp2p1:e3\n0", "pairing string is not valid base64url: Invalid symbol 10, offset 2."},
      {"missing relays", wrap(R"({"id":")" + std::string(hex_id) + R"("})"),
       "bad pairing payload: missing field `relays` at line 1 column 73"},
      {"missing id", wrap(R"({"relays":[]})"), "bad pairing payload: missing field `id` at line 1 column 13"},
      {"duplicate token", wrap(R"({"id":"x","relays":[],"token":"a","token":"b"})"),
       "bad pairing payload: duplicate field `token` at line 1 column 41"},
      {"array too short", wrap(R"(["x"])"), "bad pairing payload: invalid length 1, expected struct Pairing with 3 elements at line 1 column 5"},
      {"neither object nor array", wrap("5"), "bad pairing payload: invalid type: integer, expected struct Pairing at line 1 column 1"},
      {"upper-case hex id", wrap(R"({"id":")" + upper_id + R"(","relays":["https://r"]})"),
       "bad endpoint id: failed to decode hex string"},
      {"short id", wrap(R"({"id":"abc","relays":["https://r"]})"), "bad endpoint id: invalid length"},
      {"bad id reported before empty relays", wrap(R"({"id":"abc","relays":[]})"), "bad endpoint id: invalid length"},
      {"second relay not a URL", wrap(R"({"id":")" + std::string(hex_id) + R"(","relays":["https://a","not a url"]})"),
       "bad relay url `not a url`: Failed to parse relay URL"},
      {"no relays", wrap(R"({"id":")" + std::string(hex_id) + R"(","relays":[]})"), "pairing has no relay urls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_pairing(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(DecodePairing, AcceptedFormsAndTheEncoderRoundTrip) {
  // Blanks around the whole string are trimmed, whereas the table above refuses a line break
  // inside it.
  auto decoded = decode_pairing(" " + with_token(R"("tok")") + "\n");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->token, "tok");
  EXPECT_EQ(decoded->endpoint_id.text(), hex_id);
  ASSERT_EQ(decoded->relays.size(), 1u);
  // Parsing the URL adds the root slash, which is why the encoder's output below has a slash that
  // this input lacks.
  EXPECT_EQ(decoded->relays[0].href(), "https://relay.example/");
  // An empty string and null both decode to no token, so callers have a single case to test for.
  for (const char* none : {R"("")", "null"}) {
    SCOPED_TRACE(none);
    auto blank = decode_pairing(with_token(none));
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_FALSE(blank->token);
  }
  // The payload may also be an array in the order id, relays, token. Two elements are enough
  // because the token is optional, and a repeated relay is kept, hence the size of 2.
  auto array_form = decode_pairing(wrap(R"([")" + std::string(hex_id) + R"(",["https://a","https://a"]])"));
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->relays.size(), 2u);
  // Keys the record does not know are skipped, even when repeated; a repeated token, by contrast,
  // is an error in the table above.
  auto extra_key = decode_pairing(wrap(R"({"label":1,"label":2,"id":")" + std::string(hex_id) + R"(","relays":["https://a"]})"));
  EXPECT_TRUE(extra_key) << extra_key.error();

  // The encoder is given only the id and the relays, so the token decoded above cannot end up in
  // the new string.
  const std::string encoded = encode_pairing_string(decoded->endpoint_id, decoded->relays);
  EXPECT_EQ(encoded, wrap(R"({"id":")" + std::string(hex_id) + R"(","relays":["https://relay.example/"]})"));
  auto back = decode_pairing(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relays, decoded->relays);
  EXPECT_FALSE(back->token);
}

TEST(BlankPairingToken, SetsTheTokenEmptyAndKeepsTheRest) {
  auto blanked = blank_pairing_token("  " + with_token(R"("secret")") + "\n");
  ASSERT_TRUE(blanked) << blanked.error();
  // The relay keeps its spelling without the root slash, so blanking edits the payload as written
  // and does not go through the encoder, which would add one.
  EXPECT_EQ(*blanked, wrap(R"({"id":")" + std::string(hex_id) + R"(","relays":["https://relay.example"],"token":""})"));
  // Blanking twice changes nothing more.
  EXPECT_EQ(blank_pairing_token(*blanked).value(), *blanked);
  // A repeated key that is not one of the record's own decodes, and so it blanks too.
  const std::string repeated = wrap(R"({"id":")" + std::string(hex_id) + R"(","note":1,"note":2,"relays":["https://relay.example"]})");
  ASSERT_TRUE(decode_pairing(repeated));
  auto blanked_repeated = blank_pairing_token(repeated);
  ASSERT_TRUE(blanked_repeated) << blanked_repeated.error();
  EXPECT_FALSE(decode_pairing(*blanked_repeated).value().token.has_value());
  // For a wrong prefix the text differs from decode_pairing's, while a base64 fault starts with
  // the same words in both.
  EXPECT_EQ(blank_pairing_token("PALVENORP2P1:e30").error(), "not a pairing string");
  EXPECT_EQ(blank_pairing_token("palvenorp2p1:e30=").error().rfind("pairing string is not valid base64url: ", 0), 0u);
}

// Gives each test its own folder and file path. The data folder does not exist yet, so a first
// save has to make it. The path is built from dir, so dir must stay declared before it.
class PairingFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "data/pairings.json";
  std::string host = "p2p:" + std::string(hex_id);
};

TEST_F(PairingFile, SaveChecksTheStringAndKeepsOneEntryPerHost) {
  EXPECT_EQ(save_pairing(path, host, with_token("null")).error(),
            "that pairing string has no token; copy the whole string `gw p2p` prints");
  // The host is compared with the one inside the string letter by letter, so capitals in the
  // prefix are enough to be refused.
  EXPECT_EQ(save_pairing(path, "P2P:" + std::string(hex_id), with_token(R"("t")")).error(),
            "that pairing string is for " + host + ", not P2P:" + std::string(hex_id));
  auto first = save_pairing(path, host, "  " + with_token(R"("t")") + "\n");
  ASSERT_TRUE(first) << first.error();
  // The file maps each host to its pairing string, trimmed of the blanks it was pasted with, and
  // ends without a line feed.
  EXPECT_EQ(read_file(path), "{\n  \"" + host + "\": \"" + with_token(R"("t")") + "\"\n}");
  EXPECT_EQ(saved_pairing(path, host), with_token(R"("t")"));
  // An empty token decodes as none: such a string (one blanked for another machine) cannot
  // sign in, so it is refused like one without a token.
  EXPECT_FALSE(save_pairing(path, host, with_token(R"("")")));
  // The refused save just before left the earlier entry in place.
  EXPECT_EQ(paired_host_ids(path), std::vector<std::string>{host});
  ASSERT_TRUE(forget_pairing(path, host));
  // Forgetting the last entry leaves an empty object and does not delete the file; forgetting an
  // absent host still succeeds.
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_TRUE(forget_pairing(path, host));
}

// A file that does not parse is warned about and read as empty; a save sets it aside (kept,
// never overwritten) and starts a new file, so later pairings are not blocked.
TEST_F(PairingFile, ADamagedFileIsSetAsideByTheNextSave) {
  std::filesystem::create_directories(path.parent_path());
  // Broken by a trailing comma and a missing brace, with a token inside so that the log can be
  // searched for it.
  const std::string broken = R"({"p2p:other": "palvenorp2p1:secret-token-here", )";
  ASSERT_TRUE(write_file(path, broken));
  LogCapture logs;
  EXPECT_TRUE(load_pairings(path).empty());
  auto warning = logs.find("pairings.json failed to parse; paired machines need pairing again");
  ASSERT_TRUE(warning);
  // A parse error that quoted the text near the fault would put a pairing token into the log.
  EXPECT_EQ(warning->field("err")->find("secret-token"), std::string::npos);
  EXPECT_TRUE(forget_pairing(path, host));
  EXPECT_EQ(read_file(path), broken);  // a forget has nothing to remove and writes nothing

  // Each round damages the file again. In the second the plain .unreadable name is taken, so the
  // copy must go to .1 and leave the first alone.
  for (const char* kept : {"pairings.json.unreadable", "pairings.json.unreadable.1"}) {
    SCOPED_TRACE(kept);
    ASSERT_TRUE(write_file(path, broken));
    auto saved = save_pairing(path, host, with_token(R"("t")"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(path.parent_path() / kept), broken);
    EXPECT_EQ(saved_pairing(path, host), with_token(R"("t")"));
  }
  auto set_aside = logs.find("pairings.json set aside; starting a new file");
  ASSERT_TRUE(set_aside);
  // The capture covers both rounds, and this part of the name is common to both copies, so either
  // record will do.
  EXPECT_NE(set_aside->field("kept")->find("pairings.json.unreadable"), std::string::npos);
}

}  // namespace
}  // namespace palv::machines
