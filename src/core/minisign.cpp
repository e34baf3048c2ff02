/*
 * Parses minisign public keys and signatures from text and checks them with libsodium, either over
 * a whole message or over chunks fed in one by one. Both routes compare key ids first and then
 * meet in one helper, which checks the signature over the content and after it the global
 * signature over the trusted comment. Matching the trusted comment against an expected file and
 * version is a separate step that does no cryptography, so its answer can be relied on only after
 * verification has succeeded. Failures come back as Error values, but a libsodium that cannot be
 * initialised throws.
 */
#include "core/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace palv::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Two algorithm bytes, eight key id bytes and the 32-byte Ed25519 key. The signature line has the
// same ten-byte head, which is why both parsers copy from offsets 2 and 10.
constexpr std::size_t key_bytes = 2 + 8 + 32;
constexpr std::size_t signature_bytes = 2 + 8 + 64;
constexpr std::size_t prehash_bytes = 64;
static_assert(prehash_bytes <= crypto_generichash_BYTES_MAX);

// sodium_init returns 1 when the library is already initialised, so only negative values are
// failures. If the lambda throws, the once flag stays unset and the next call tries again.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

Err<Error> fail(Errc code, std::string message) { return Err<Error>{{code, std::move(message)}}; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Standard base64 with padding, nothing else allowed (no white space inside).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       std::size_t max_bytes) {
  // Padded base64 of at most max_bytes bytes is at most this long.
  if (text.size() > (max_bytes + 2) / 3 * 4) return std::nullopt;
  // Three bytes for each complete group of four characters, plus three spare: 56 characters of key
  // text get a 45-byte buffer, of which 42 are used.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_base642bin can succeed after stopping at a foreign character, so
  // the comparison with the end of the text is what rejects trailing junk. The length test is
  // still needed after the size check above: 100 characters may hold 75 bytes where 74 are
  // allowed.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length > max_bytes) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits on "\n", dropping one "\r" before each line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line break adds no empty last line, but empty lines in between are kept: "a\n\nb\n"
  // gives "a", "" and "b". Callers address lines by index, so this matters. The views point into
  // the text passed in.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Also true when there is no line at or after `from`, so a file that ends right after its last
// required line passes.
bool rest_is_blank(const std::vector<std::string_view>& lines, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!trim(lines[i]).empty()) return false;
  }
  return true;
}

// Takes one base64 line and copies its id and key out, so the result does not depend on the text.
// Text too long for 42 bytes is already refused by the decoder; the size check below catches
// shorter keys.
Result<PublicKey, Error> parse_key_line(std::string_view line) {
  const auto bytes = base64_decode(trim(line), key_bytes);
  if (!bytes) return fail(Errc::malformed_key, "the key line is not base64 of a 42-byte key");
  if (bytes->size() != key_bytes) {
    return fail(Errc::malformed_key,
                "the key is " + std::to_string(bytes->size()) + " bytes long instead of 42");
  }
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(Errc::malformed_key, "unsupported key algorithm (only Ed25519 keys are used)");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

Result<PublicKey, Error> parse_key_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2 || trim(lines[1]).empty()) {
    return fail(Errc::malformed_key, "no key line after the untrusted comment");
  }
  if (!rest_is_blank(lines, 2)) {
    return fail(Errc::malformed_key, "unexpected text after the key line");
  }
  return parse_key_line(lines[1]);
}

// The global signature covers the 64 raw signature bytes followed directly by the trusted comment,
// which ties the comment to this one signature. The untrusted comment is not part of it, so
// nothing vouches for that text.
std::vector<std::uint8_t> signed_global_message(const Signature& s) {
  std::vector<std::uint8_t> m(s.signature.begin(), s.signature.end());
  m.insert(m.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  return m;
}

// The signature over `message` (the file or its prehash), then the global signature.
Result<void, Error> verify_signed(const PublicKey& key, const Signature& s,
                                  const std::uint8_t* message, std::size_t length) {
  ensure_sodium();
  if (crypto_sign_verify_detached(s.signature.data(), message, length, key.key.data()) != 0) {
    return fail(Errc::invalid_signature, "the signature does not match the file");
  }
  const auto global = signed_global_message(s);
  if (crypto_sign_verify_detached(s.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail(Errc::invalid_global_signature,
                "the trusted comment does not match its global signature");
  }
  return {};
}

}  // namespace

// Prints the bytes last to first, high digit first, so the id reads as a little-endian number: an
// id whose last byte is 0x1A starts with "1A".
std::string key_id_text(const KeyId& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(digits[*it >> 4]);
    out.push_back(digits[*it & 0xf]);
  }
  return out;
}

// Accepts three forms: the text of a key file, base64 of a whole key file, and the bare key line.
// The bare line is valid base64 too, so it is decoded once here to rule out the second form and
// again by parse_key_line with the tight size limit.
Result<PublicKey, Error> parse_public_key(std::string_view text) {
  ensure_sodium();
  if (text.size() > max_signature_file_bytes) {
    return fail(Errc::malformed_key, "the key text is too long");
  }
  text = trim(text);
  if (text.empty()) return fail(Errc::malformed_key, "the key is empty");
  if (text.starts_with(untrusted_prefix)) return parse_key_file(text);
  const auto bytes = base64_decode(text, max_signature_file_bytes);
  if (!bytes) return fail(Errc::malformed_key, "the key is not valid base64");
  const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (decoded.starts_with(untrusted_prefix)) return parse_key_file(decoded);
  return parse_key_line(text);
}

Result<Signature, Error> parse_signature(std::string_view text) {
  ensure_sodium();
  if (text.size() > max_signature_file_bytes) {
    return fail(Errc::malformed_signature, "the signature file is larger than " +
                                               std::to_string(max_signature_file_bytes) + " bytes");
  }
  const auto lines = split_lines(text);
  if (lines.empty() || !lines[0].starts_with(untrusted_prefix)) {
    return fail(Errc::malformed_signature, "the first line is not an untrusted comment");
  }
  if (lines.size() < 4) return fail(Errc::malformed_signature, "the signature file is incomplete");
  if (!rest_is_blank(lines, 4)) {
    return fail(Errc::malformed_signature, "unexpected text after the global signature");
  }

  Signature s;
  std::string_view untrusted = lines[0].substr(untrusted_prefix.size());
  if (untrusted.starts_with(' ')) untrusted.remove_prefix(1);
  s.untrusted_comment = untrusted;

  const auto sig = base64_decode(trim(lines[1]), signature_bytes);
  if (!sig || sig->size() != signature_bytes) {
    return fail(Errc::malformed_signature, "the signature line is not base64 of 74 bytes");
  }
  // Case decides the algorithm: "ED" signs a hash of the content, "Ed" the content itself. Keys
  // carry "Ed" in both cases.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.algorithm = Algorithm::prehashed;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.algorithm = Algorithm::legacy;
  } else {
    return fail(Errc::malformed_signature, "unsupported signature algorithm");
  }
  std::memcpy(s.key_id.data(), sig->data() + 2, s.key_id.size());
  std::memcpy(s.signature.data(), sig->data() + 10, s.signature.size());

  if (!lines[2].starts_with(trusted_prefix)) {
    return fail(Errc::malformed_signature, "the third line is not a trusted comment");
  }
  // Kept exactly as written, without trimming, because the global signature covers these bytes; a
  // lost trailing space would make it fail. Only a "\r" at the line end has been dropped by
  // split_lines.
  s.trusted_comment = lines[2].substr(trusted_prefix.size());

  const auto global = base64_decode(trim(lines[3]), s.global_signature.size());
  if (!global || global->size() != s.global_signature.size()) {
    return fail(Errc::malformed_signature, "the global signature is not base64 of 64 bytes");
  }
  std::memcpy(s.global_signature.data(), global->data(), global->size());
  return s;
}

// Reads the comment as tab-separated `key:value` fields and returns the first match. Only the
// first colon splits, so "file:a:b" gives "a:b" for "file". The view points into the signature,
// which must outlive it.
std::optional<std::string_view> trusted_field(const Signature& signature, std::string_view key) {
  std::string_view rest = signature.trusted_comment;
  while (true) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos && field.substr(0, colon) == key)
      return field.substr(colon + 1);
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

namespace {

// Each field of `subject` that is set must match the trusted comment; one the comment does
// not name fails when `must_be_named`, else passes.
Result<void, Error> check_subject(const Signature& signature, const SignedSubject& subject,
                                  bool must_be_named) {
  const auto wrong = [](std::string what) {
    return Err<Error>{{Errc::wrong_subject, std::move(what)}};
  };
  const auto file = trusted_field(signature, "file");
  if (!file && must_be_named) return wrong("the signature's trusted comment names no file");
  // When names are required, the file is compared even if the subject leaves it empty; otherwise
  // an empty subject file skips the comparison. An empty version skips the version check in both
  // modes.
  if (file && (must_be_named || !subject.file.empty()) && *file != subject.file) {
    return wrong("the signature is for the file \"" + std::string(file->substr(0, 200)) +
                 "\", not \"" + std::string(subject.file) + "\"");
  }
  if (subject.version.empty()) return {};
  const auto version = trusted_field(signature, "version");
  if (!version && must_be_named) return wrong("the signature's trusted comment names no version");
  if (version && *version != subject.version) {
    return wrong("the signature is for version " + std::string(version->substr(0, 100)) +
                 ", not " + std::string(subject.version));
  }
  return {};
}

}  // namespace

Result<void, Error> check_signed_subject(const Signature& signature, const SignedSubject& subject) {
  return check_subject(signature, subject, true);
}

Result<void, Error> check_named_subject(const Signature& signature, const SignedSubject& subject) {
  return check_subject(signature, subject, false);
}

Result<void, Error> check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id) {
    return fail(Errc::key_id_mismatch, "signed with key " + key_id_text(signature.key_id) +
                                           ", not with key " + key_id_text(key.key_id));
  }
  return {};
}

// A prehashed signature is checked against the 64-byte BLAKE2b hash of the message, a legacy one
// against the message itself.
Result<void, Error> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> message) {
  if (auto id = check_key_id(key, signature); !id) return id;
  if (signature.algorithm == Algorithm::legacy) {
    return verify_signed(key, signature, message.data(), message.size());
  }
  ensure_sodium();
  std::array<std::uint8_t, prehash_bytes> digest{};
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
  return verify_signed(key, signature, digest.data(), digest.size());
}

Result<void, Error> verify(const PublicKey& key, const Signature& signature,
                           std::string_view message) {
  return verify(key, signature,
                std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

struct StreamVerifier::Impl {
  PublicKey key;
  Signature signature;
  std::size_t legacy_max_bytes;
  crypto_generichash_state state{};
  std::vector<std::uint8_t> held;  // legacy only
  bool overflowed = false;
};

StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& signature,
                               std::size_t legacy_max_bytes)
    : impl_(std::make_unique<Impl>(Impl{key, signature, legacy_max_bytes, {}, {}, false})) {
  ensure_sodium();
  if (signature.algorithm == Algorithm::prehashed) {
    crypto_generichash_init(&impl_->state, nullptr, 0, prehash_bytes);
  }
}

// Defaulted here, where Impl is a complete type. A moved-from verifier has no Impl, so it may only
// be destroyed or assigned to.
StreamVerifier::~StreamVerifier() = default;
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;

Result<void, Error> StreamVerifier::update(std::span<const std::uint8_t> bytes) {
  Impl& d = *impl_;
  if (d.signature.algorithm == Algorithm::prehashed) {
    crypto_generichash_update(&d.state, bytes.data(), bytes.size());
    return {};
  }
  // The held size never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and
  // 8 bytes held, a chunk of 3 fails and a chunk of 2 fits. The flag keeps the failure permanent:
  // without it the emptied buffer would take later chunks, and finish would check only the tail of
  // the content.
  if (d.overflowed || bytes.size() > d.legacy_max_bytes - d.held.size()) {
    d.overflowed = true;
    d.held.clear();
    d.held.shrink_to_fit();
    return fail(Errc::too_large, "a legacy signature covers more than " +
                                     std::to_string(d.legacy_max_bytes) + " bytes");
  }
  d.held.insert(d.held.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void, Error> StreamVerifier::update(std::string_view bytes) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Gives the verdict on everything passed to update; until then no content has been checked, so
// callers must not act on it earlier. Finalising ends the hash state, so call this once, after the
// last chunk.
Result<void, Error> StreamVerifier::finish() {
  Impl& d = *impl_;
  if (auto id = check_key_id(d.key, d.signature); !id) return id;
  if (d.signature.algorithm == Algorithm::legacy) {
    if (d.overflowed) {
      return fail(Errc::too_large, "a legacy signature covers more than " +
                                       std::to_string(d.legacy_max_bytes) + " bytes");
    }
    return verify_signed(d.key, d.signature, d.held.data(), d.held.size());
  }
  std::array<std::uint8_t, prehash_bytes> digest{};
  crypto_generichash_final(&d.state, digest.data(), digest.size());
  return verify_signed(d.key, d.signature, digest.data(), digest.size());
}

}  // namespace palv::minisign
