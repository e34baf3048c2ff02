#pragma once
// The hash behind the embedded-asset index: SipHash-1-3 with 128-bit output, keys (0, key).
// Shared by the build-time table generator and the run-time lookup, so both place a path in
// the same slot.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace palv::fw::detail {

struct AssetHashes {
  std::uint32_t g;   // upper 32 bits of the first half: picks the displacement pair
  std::uint32_t f1;  // lower 32 bits of the first half
  std::uint32_t f2;  // lower 32 bits of the second half
};

inline std::uint64_t rotl64(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl64(v1, 13); v1 ^= v0; v0 = rotl64(v0, 32);
  v2 += v3; v3 = rotl64(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl64(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl64(v1, 17); v1 ^= v2; v2 = rotl64(v2, 32);
}

inline AssetHashes asset_hash(std::uint64_t key, std::string_view text) {
  const std::uint64_t k0 = 0;
  const std::uint64_t k1 = key;
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = (k1 ^ 0x646f72616e646f6dULL) ^ 0xee;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xee;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  const std::uint64_t h1 = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  const std::uint64_t h2 = v0 ^ v1 ^ v2 ^ v3;
  return AssetHashes{static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1),
                     static_cast<std::uint32_t>(h2)};
}

// Slot of a path: (d2 + f1 * d1 + f2) mod 2^32, then mod the table size.
inline std::uint32_t asset_slot(const AssetHashes& h, std::uint32_t d1, std::uint32_t d2,
                                std::uint32_t size) {
  const std::uint32_t mixed = d2 + h.f1 * d1 + h.f2;
  return mixed % size;
}

}  // namespace palv::fw::detail
