#pragma once
// Identities on the peer-to-peer network: an Ed25519 key pair per endpoint, named by its
// 32-byte public key (the endpoint id).

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace palv::p2p {

using NodeId = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal digits.
std::string node_id_text(const NodeId& id);

// An endpoint's secret key: the 32-byte RFC 8032 seed and the expanded signing key made
// from it. Copies wipe their secret bytes when released.
class SecretKey {
 public:
  static SecretKey generate();
  static SecretKey from_seed(const std::array<std::uint8_t, 32>& seed);

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  const NodeId& public_key() const noexcept { return public_; }
  // The Ed25519 signature of `message`.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  SecretKey() = default;
  std::array<std::uint8_t, 64> signing_{};  // seed followed by the public key
  NodeId public_{};
};

// Whether `signature` is `key`'s Ed25519 signature of `message`.
bool verify_signature(const NodeId& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature);

}  // namespace palv::p2p
