/*
 * Makes Ed25519 key pairs and signs and verifies with them through libsodium. Key bytes come from
 * from_seed alone: generate feeds it a random seed, and copies repeat its result. That is why sign
 * can leave out ensure_sodium, while verify_signature, which needs no SecretKey, calls it.
 */
#include "p2p/keys.hpp"

#include <sodium.h>

#include <stdexcept>

#include "p2p/sodium_init.hpp"

namespace palv::p2p {

std::string node_id_text(const NodeId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first: the byte 10 becomes "0a", so 32 bytes give 64 digits.
  for (std::uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  SecretKey key;
  if (crypto_sign_seed_keypair(key.public_.data(), key.signing_.data(), seed.data()) != 0) {
    throw std::runtime_error("making an Ed25519 key pair failed");
  }
  return key;
}

// Declaring the copy operations leaves the class without a move, so std::move copies too, and each
// object wipes its own bytes.
SecretKey::SecretKey(const SecretKey& other) : signing_(other.signing_), public_(other.public_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  signing_ = other.signing_;
  public_ = other.public_;
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(signing_.data(), signing_.size()); }

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), signing_.data());
  return sig;
}

bool verify_signature(const NodeId& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace palv::p2p
