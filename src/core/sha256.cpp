/*
 * Hashes bytes with OpenSSL's EVP digests, either in one call or piece by piece through a context
 * that Sha256 owns. The constructor sets the context up, update feeds it, and finish takes the
 * digest and sets it up again. A failing OpenSSL call becomes std::bad_alloc by way of check.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "core/hex.hpp"

namespace palv {
namespace {

// The digest contexts fail only when memory runs out; that is not an outcome callers handle.
void check(int openssl_ok) {
  if (openssl_ok != 1) throw std::bad_alloc();
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx) throw std::bad_alloc();
  check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr));
}

// Defaulted here, where State is complete: unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  check(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view bytes) {
  check(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len));
  // A finalised context takes no further update until it is initialised again; doing that here
  // makes the next message start from an empty state.
  check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr));
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr));
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

}  // namespace palv
