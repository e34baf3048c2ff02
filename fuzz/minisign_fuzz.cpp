// Minisign public keys and signature files as they arrive from a release server or a build
// setting. A key or signature that parses is written again in minisign's own form and parses to
// the same value; a refusal is the parser's malformed error with a one-line message; verifying
// a parsed signature against a parsed key ends in a verdict that agrees with the key ids.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/minisign.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace palv::minisign;

bool is_clean_message(const Error& error) {
  return !error.message.empty() && error.message.find('\n') == std::string::npos;
}

std::string base64_of(std::string_view algorithm, std::span<const std::uint8_t> a,
                      std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> bytes(algorithm.begin(), algorithm.end());
  bytes.insert(bytes.end(), a.begin(), a.end());
  bytes.insert(bytes.end(), b.begin(), b.end());
  return palv::base64_encode(std::span<const std::uint8_t>(bytes), palv::base64_standard);
}

void check_key_round_trip(const PublicKey& key) {
  const std::string line = base64_of("Ed", key.key_id, key.key);
  for (const std::string& text : {line, "untrusted comment: minisign public key\n" + line + "\n"}) {
    auto again = parse_public_key(text);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().key_id == key.key_id && again.value().key == key.key);
  }
  FUZZ_CHECK(key_id_text(key.key_id).size() == 16);
}

// Written with "\r\n" line ends: the reader drops one "\r" before each "\n", so a comment that
// itself ends in "\r" reads back whole.
void check_signature_round_trip(const Signature& signature) {
  const std::string written =
      "untrusted comment: " + signature.untrusted_comment + "\r\n" +
      base64_of(signature.algorithm == Algorithm::prehashed ? "ED" : "Ed", signature.key_id,
                signature.signature) +
      "\r\ntrusted comment: " + signature.trusted_comment + "\r\n" +
      palv::base64_encode(std::span<const std::uint8_t>(signature.global_signature), palv::base64_standard) +
      "\r\n";
  auto again = parse_signature(written);
  FUZZ_CHECK(again.ok());
  const Signature& read = again.value();
  FUZZ_CHECK(read.algorithm == signature.algorithm && read.key_id == signature.key_id);
  FUZZ_CHECK(read.signature == signature.signature && read.global_signature == signature.global_signature);
  FUZZ_CHECK(read.untrusted_comment == signature.untrusted_comment);
  FUZZ_CHECK(read.trusted_comment == signature.trusted_comment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input is split at the first form feed: a key text, then a signature file.
  const std::size_t cut = text.find('\f');
  const std::string_view key_text = cut == std::string_view::npos ? text : text.substr(0, cut);
  const std::string_view sig_text = cut == std::string_view::npos ? text : text.substr(cut + 1);

  auto key = parse_public_key(key_text);
  if (key) {
    check_key_round_trip(key.value());
  } else {
    FUZZ_CHECK(key.error().code == Errc::malformed_key && is_clean_message(key.error()));
  }
  auto signature = parse_signature(sig_text);
  if (signature) {
    check_signature_round_trip(signature.value());
  } else {
    FUZZ_CHECK(signature.error().code == Errc::malformed_signature && is_clean_message(signature.error()));
  }
  if (!key || !signature) return 0;

  const bool same_key = key.value().key_id == signature.value().key_id;
  auto id_check = check_key_id(key.value(), signature.value());
  FUZZ_CHECK(id_check.ok() == same_key);
  auto verdict = verify(key.value(), signature.value(), std::string_view("payload"));
  if (!verdict) {
    const Errc code = verdict.error().code;
    FUZZ_CHECK(is_clean_message(verdict.error()));
    FUZZ_CHECK(same_key ? code == Errc::invalid_signature || code == Errc::invalid_global_signature
                        : code == Errc::key_id_mismatch);
  } else {
    FUZZ_CHECK(same_key);
  }
  return 0;
}
