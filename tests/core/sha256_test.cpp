/*
 * Checks SHA-256 against known digests, in one call and through a streaming hasher that is fed in
 * pieces and used again after finish().
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/hex.hpp"

namespace palv {
namespace {

struct Vector {
  std::string message;
  std::string digest;
};

// The streaming test picks entries by index: 0 is the empty message, 1 is "abc" and 2 is the
// 56-byte one, so keep the order.
const Vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OneShotVectors) {
  for (const auto& v : vectors) {
    // Cuts the trace to 16 characters, as one message is a million bytes long.
    SCOPED_TRACE(v.message.substr(0, 16));
    EXPECT_EQ(sha256_hex(v.message), v.digest);
    EXPECT_EQ(hex_encode(sha256(v.message)), v.digest);
  }
}

TEST(Sha256, StreamingMatchesAtEverySplitAndResets) {
  const Vector& v = vectors[2];
  Sha256 hasher;
  // Runs from 0 to 56 inclusive, so the first and last rounds also pass an empty piece to
  // update().
  for (std::size_t split = 0; split <= v.message.size(); ++split) {
    hasher.update(std::string_view(v.message).substr(0, split));
    hasher.update(std::string_view(v.message).substr(split));
    ASSERT_EQ(hex_encode(hasher.finish()), v.digest) << "split " << split;
  }
  // After finish() the hasher starts a new message.
  hasher.update("abc");
  EXPECT_EQ(hex_encode(hasher.finish()), vectors[1].digest);
  // No update() since the last finish(), so this is the digest of the empty message.
  EXPECT_EQ(hex_encode(hasher.finish()), vectors[0].digest);
}

}  // namespace
}  // namespace palv
