/*
 * Checks minisign key parsing, signature parsing and verification against signatures made by the
 * test key pairs. Most cases go through check(), which parses the key, then the signature, and
 * verifies the message both whole and in chunks. Refusals are built by altering one part of a good
 * signature, key or message, so that each case reaches the check it is meant for and gives that
 * check's error code. A last test covers the size cap of the streaming verifier for legacy
 * signatures.
 */
#include "core/minisign.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "signing/key_pair_fixture.hpp"
#include "signing/minisign_keys.hpp"

namespace palv::minisign {
namespace {

using testkit::MinisignKeys;
using testkit::MinisignSignOptions;

// Decoding only shrinks the text, so a buffer of the input's size is enough; it is cut to the real
// length afterwards. With no end pointer and no characters to ignore, sodium fails unless the
// whole text is base64, so a trailing newline would fail the expectation.
std::string b64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  out.resize(length);
  return out;
}

// A final newline does not add an empty line: "a\nb\n" and "a\nb" both give two entries. Joining
// therefore always ends the text with a newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // When no newline is left, the count becomes huge and substr() clamps it to the rest of the
    // text.
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Rewrites the decoded bytes of one line of a signature file.
template <typename F>
std::string edit_line_bytes(const std::string& sig, std::size_t index, F edit) {
  auto lines = lines_of(sig);
  // Editing decoded bytes and encoding them again keeps the line valid base64, so a refusal comes
  // from the content and not from the encoding. A missing line makes at() throw.
  std::string bytes = b64_decode(lines.at(index));
  edit(bytes);
  lines[index] = testkit::base64_encode(bytes);
  return join_lines(lines);
}

// Spelled out because g++ 12 warns about designated initializers that leave members out.
MinisignSignOptions options(bool legacy, std::string trusted = {}, std::string untrusted = {}) {
  MinisignSignOptions o;
  o.legacy = legacy;
  o.trusted_comment = std::move(trusted);
  o.untrusted_comment = std::move(untrusted);
  return o;
}

// Adds a signing helper and a shared message to the fixture that supplies the key pairs keys_a and
// keys_b.
class MinisignTest : public testkit::MinisignKeyPairsTest {
 protected:
  // A signing failure is recorded but does not stop the test; the caller then gets an empty
  // string, which does not parse as a signature.
  static std::string sign(const MinisignKeys& keys, std::string_view payload,
                          MinisignSignOptions options = {}) {
    auto sig = keys.sign(payload, options);
    EXPECT_TRUE(sig.ok()) << sig.error();
    return sig.ok() ? sig.value() : std::string();
  }

  static inline const std::string message = "gw release archive\n\x00\x01\x02 bytes";
};

// Runs the whole road a caller takes: parse key, parse signature, verify in one piece and in
// chunks. Returns the first error, or nullopt when all accept.
std::optional<Error> check(std::string_view key_text, std::string_view sig_text,
                           std::string_view msg) {
  // The key is parsed first, so its error is the one returned when both texts are bad.
  auto key = parse_public_key(key_text);
  if (!key) return key.error();
  auto sig = parse_signature(sig_text);
  if (!sig) return sig.error();
  auto whole = verify(*key, *sig, msg);
  StreamVerifier stream(*key, *sig);
  // Steps of three bytes make the chunks uneven: eight bytes arrive as 3, 3 and 2. An empty
  // message makes no update() call at all and goes straight to finish().
  for (std::size_t i = 0; i < msg.size(); i += 3) {
    // Updates have to succeed even when the signature is wrong, because the verdict comes from
    // finish().
    EXPECT_TRUE(stream.update(msg.substr(i, 3)).ok());
  }
  auto streamed = stream.finish();
  // Both ways must reach the same verdict, and the same code when both refuse. The inner test for
  // a streamed failure avoids reading an error from a successful result.
  EXPECT_EQ(whole.ok(), streamed.ok()) << "whole and streamed verification disagree";
  if (!whole) {
    if (!streamed) {
      EXPECT_EQ(whole.error().code, streamed.error().code);
    }
    return whole.error();
  }
  return std::nullopt;
}

// The key is accepted as a bare line, as the full key file and as that file in base64, also with
// blanks and a CRLF around it.
TEST_F(MinisignTest, AcceptsSignaturesMadeByMinisign) {
  const std::string msg(message);
  struct Case {
    const char* name;
    std::string key;
    MinisignSignOptions options;
    bool crlf;
  } cases[] = {
      {"prehashed, key line", keys_a->public_key_line(), {}, false},
      {"prehashed, key file", keys_a->public_key_file(), {}, false},
      {"prehashed, base64 key file", keys_a->public_key_setting(), {}, false},
      {"legacy", keys_a->public_key_line(), options(true), false},
      {"own trusted comment", keys_a->public_key_line(),
       options(false, "timestamp:1 file:gw.tar.xz", "palv"), false},
      {"CRLF line ends", " " + keys_a->public_key_line() + "\r\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sig = sign(*keys_a, msg, c.options);
    if (c.crlf) {
      std::string crlf;
      // Each line feed becomes CR and LF, as if the signature file had been saved with Windows
      // line ends.
      for (char ch : sig) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      sig = crlf;
    }
    const auto result = check(c.key, sig, msg);
    // The message is read only when the expectation fails, which is exactly when the optional
    // holds an error.
    EXPECT_FALSE(result.has_value()) << result->message;
  }
}

TEST_F(MinisignTest, ParsedFieldsMatchTheCli) {
  auto key = parse_public_key(keys_a->public_key_setting());
  ASSERT_TRUE(key.ok()) << key.error().message;
  // minisign names its key id in the key file's comment, printed without leading zeros.
  std::string id_text = key_id_text(key->key_id);
  // Strips leading zeros but keeps at least one digit. For "00AB" two characters go and "AB"
  // stays; for "0000" the search finds nothing, the minimum picks 3 and "0" stays.
  id_text.erase(0, std::min(id_text.find_first_not_of('0'), id_text.size() - 1));
  // The newline in the search text makes the id match to its end, not just as a prefix of a longer
  // one.
  EXPECT_NE(keys_a->public_key_file().find("key " + id_text + "\n"), std::string::npos)
      << keys_a->public_key_file();

  // The non-ASCII letter checks that the trusted comment comes back byte for byte.
  auto sig = parse_signature(sign(*keys_a, message, options(false, "tc: ä text")));
  ASSERT_TRUE(sig.ok()) << sig.error().message;
  EXPECT_EQ(sig->algorithm, Algorithm::prehashed);
  EXPECT_EQ(sig->trusted_comment, "tc: ä text");
  EXPECT_EQ(sig->key_id, key->key_id);

  auto legacy = parse_signature(sign(*keys_a, message, options(true)));
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->algorithm, Algorithm::legacy);
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
  const std::string msg(message);
  const std::string key_a = keys_a->public_key_line();
  const std::string good = sign(*keys_a, msg, options(false, "timestamp:1"));
  const std::string by_b = sign(*keys_b, msg);
  const std::string legacy = sign(*keys_a, msg, options(true));
  // The decoded key is a two-byte algorithm, an eight-byte key id and 32 key bytes, 42 in all. The
  // cases below cut it to 40 bytes, swap its first two bytes or copy bytes 2 to 9 as the id.
  const std::string key_a_bytes = b64_decode(key_a);

  std::string changed_msg = msg;
  // Flips a single bit and keeps the length, so only the content differs.
  changed_msg[5] ^= 0x01;

  auto lines = lines_of(good);
  // Works on a copy of the lines, so the cases do not affect one another.
  auto with_line = [&](std::size_t i, std::string text) {
    auto l = lines;
    l.at(i) = std::move(text);
    return join_lines(l);
  };

  // The expected code shows how far each input gets. Flipping byte 20 of the signature line leaves
  // the algorithm and id (bytes 0 to 9) intact, so the signature check itself refuses. Pasting key
  // A's id into a signature by key B passes the id comparison and fails in the same place. A
  // changed trusted comment leaves the file signature good and breaks only the global one. Cutting
  // the line from 100 to 96 characters leaves valid base64 that decodes to 72 bytes instead of 74.
  struct Case {
    const char* name;
    std::string key;
    std::string sig;
    std::string msg;
    Errc expected;
  } cases[] = {
      {"no signature", key_a, "", msg, Errc::malformed_signature},
      {"bad key", "RWQ-not-a-key", good, msg, Errc::malformed_key},
      {"empty key", "  ", good, msg, Errc::malformed_key},
      {"key of the wrong length", testkit::base64_encode(key_a_bytes.substr(0, 40)), good, msg,
       Errc::malformed_key},
      {"key with another algorithm", testkit::base64_encode("Ex" + key_a_bytes.substr(2)), good,
       msg, Errc::malformed_key},
      {"key file without key line", "untrusted comment: minisign public key\n", good, msg,
       Errc::malformed_key},
      {"bad signature", key_a, edit_line_bytes(good, 1, [](std::string& b) { b[20] ^= 0x40; }), msg,
       Errc::invalid_signature},
      {"key id mismatch", key_a, by_b, msg, Errc::key_id_mismatch},
      {"other key posing as this key's id", key_a,
       edit_line_bytes(by_b, 1, [&](std::string& b) { b.replace(2, 8, key_a_bytes.substr(2, 8)); }),
       msg, Errc::invalid_signature},
      {"one byte of the file changed", key_a, good, changed_msg, Errc::invalid_signature},
      {"one byte appended", key_a, good, msg + "x", Errc::invalid_signature},
      {"legacy, one byte changed", key_a, legacy, changed_msg, Errc::invalid_signature},
      {"trusted comment changed", key_a, with_line(2, "trusted comment: timestamp:2"), msg,
       Errc::invalid_global_signature},
      {"global signature changed", key_a,
       edit_line_bytes(good, 3, [](std::string& b) { b[0] ^= 0x01; }), msg,
       Errc::invalid_global_signature},
      {"malformed base64", key_a, with_line(1, lines[1].substr(0, 50) + "!" + lines[1].substr(51)),
       msg, Errc::malformed_signature},
      {"truncated signature line", key_a, with_line(1, lines[1].substr(0, 96)), msg,
       Errc::malformed_signature},
      {"wrong algorithm", key_a, edit_line_bytes(good, 1, [](std::string& b) { b[1] = 'x'; }), msg,
       Errc::malformed_signature},
      {"missing untrusted comment", key_a, with_line(0, "comment: x"), msg,
       Errc::malformed_signature},
      {"missing trusted comment", key_a, with_line(2, "comment: timestamp:1"), msg,
       Errc::malformed_signature},
      {"three lines only", key_a, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", msg,
       Errc::malformed_signature},
      {"text after the file", key_a, good + "more\n", msg, Errc::malformed_signature},
      {"oversized file", key_a, good + std::string(max_signature_file_bytes, '\n'), msg,
       Errc::malformed_signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check(c.key, c.sig, c.msg);
    // Fatal, because the lines below dereference the error.
    ASSERT_TRUE(result.has_value()) << "accepted";
    EXPECT_EQ(result->code, c.expected) << result->message;
    EXPECT_FALSE(result->message.empty());
  }
}

TEST_F(MinisignTest, StreamingLegacyRefusesBeyondItsCap) {
  const std::string msg(1000, 'a');
  auto key = parse_public_key(keys_a->public_key_line());
  auto sig = parse_signature(sign(*keys_a, msg, options(true)));
  ASSERT_TRUE(key.ok() && sig.ok());

  // The third argument caps the bytes taken in, and the cap is inclusive: 1000 bytes pass under a
  // cap of 1000.
  StreamVerifier exact(*key, *sig, msg.size());
  ASSERT_TRUE(exact.update(msg).ok());
  EXPECT_TRUE(exact.finish().ok());

  // With a cap of 999, the same 1000 bytes are refused in update() already, before any verdict on
  // the signature.
  StreamVerifier capped(*key, *sig, msg.size() - 1);
  auto over = capped.update(msg);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, Errc::too_large);
  // The refusal sticks: finish() reports the same error instead of judging the signature on
  // partial data.
  auto finished = capped.finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().code, Errc::too_large);
}

}  // namespace
}  // namespace palv::minisign
