#pragma once
// Minisign public keys and signatures: parsing and Ed25519 verification.
//
// A signature is accepted only when its key id equals the key's, the Ed25519 signature holds
// over the message (prehashed "ED": over the BLAKE2b-512 digest of the message; legacy "Ed":
// over the message itself) and the global signature holds over the signature followed by the
// trusted comment. Every function is thread-safe; nothing here does I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace palv::minisign {

enum class Errc {
  malformed_key,             // the text is not a minisign public key
  malformed_signature,       // the text is not a minisign signature file
  key_id_mismatch,           // signed with another key (by key id)
  invalid_signature,         // the signature does not hold over the message
  invalid_global_signature,  // the trusted comment or the signature was altered
  too_large,                 // a legacy message beyond what a streaming check may hold
  wrong_subject,             // the trusted comment names another file or version
};

struct Error {
  Errc code;
  std::string message;  // one line, no secret; suitable as the {e} of a caller's text
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  legacy,     // "Ed": the signature is over the message itself
  prehashed,  // "ED": the signature is over BLAKE2b-512 of the message
};

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;  // after "untrusted comment: "; not covered by any signature
  std::string trusted_comment;    // after "trusted comment: "; covered by the global signature
  std::array<std::uint8_t, 64> global_signature{};
};

// Largest signature file or key text that is parsed; longer input is refused unread.
constexpr std::size_t max_signature_file_bytes = 65'536;

// Accepts, with white space around it ignored:
//  - the key line: base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key ("RWQ...");
//  - the key file: an "untrusted comment:" line followed by the key line;
//  - the standard base64 of that key file (the form a build setting holds).
Result<PublicKey, Error> parse_public_key(std::string_view text);

// Parses a signature file: "untrusted comment: ..." line, signature line, "trusted comment: "
// line, global signature line; "\n" or "\r\n" line ends; only blank lines may follow.
Result<Signature, Error> parse_signature(std::string_view text);

// Verifies a whole message held in memory.
Result<void, Error> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> message);
Result<void, Error> verify(const PublicKey& key, const Signature& signature,
                           std::string_view message);

// Fails with key_id_mismatch when the signature names another key; lets a caller refuse
// before fetching a large artifact. verify() and StreamVerifier::finish() check it too.
Result<void, Error> check_key_id(const PublicKey& key, const Signature& signature);

// The value of field `key` in the trusted comment, whose fields are tab-separated `key:value`
// pairs as minisign writes them ("timestamp:1700000000\tfile:gw.tar.xz"); none when absent.
std::optional<std::string_view> trusted_field(const Signature& signature, std::string_view key);

// What a signature says it signs. The signature covers its trusted comment, so a comment that
// names the file (field "file") and the version (field "version") binds the signed bytes to
// them: a validly signed artifact cannot be passed off under another name or version.
struct SignedSubject {
  std::string_view file;     // the artifact's file name
  std::string_view version;  // the version it is published as; "" when not bound
};

// Fails with wrong_subject unless the trusted comment names `subject`. Call after verify().
Result<void, Error> check_signed_subject(const Signature& signature, const SignedSubject& subject);
// The same where the comment may leave the file or the version out (minisign's own comment
// names the file only): only what it names must match; an empty field of `subject` is not
// checked.
Result<void, Error> check_named_subject(const Signature& signature, const SignedSubject& subject);

// Key id as minisign prints it: 16 uppercase hexadecimal digits, most significant byte first.
std::string key_id_text(const KeyId& id);

// Verifies a message fed in pieces, for artifacts that should not be held in memory. A
// prehashed signature keeps only a running digest; a legacy signature needs the whole
// message, so its bytes are held up to `legacy_max_bytes` and more is refused (too_large).
// One instance per message; not thread-safe.
class StreamVerifier {
 public:
  static constexpr std::size_t default_legacy_max_bytes = 64u << 20;

  StreamVerifier(const PublicKey& key, const Signature& signature,
                 std::size_t legacy_max_bytes = default_legacy_max_bytes);
  ~StreamVerifier();
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;
  StreamVerifier(const StreamVerifier&) = delete;
  StreamVerifier& operator=(const StreamVerifier&) = delete;

  // Fails only with too_large (legacy); after a failure every later call fails the same way.
  Result<void, Error> update(std::span<const std::uint8_t> bytes);
  Result<void, Error> update(std::string_view bytes);
  // Checks key id, signature and global signature. Call once, after the last update().
  Result<void, Error> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palv::minisign
