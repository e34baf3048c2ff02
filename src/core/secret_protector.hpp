#pragma once
// Per-user protection of secrets stored in the data directory (session tokens, keys), so that
// a copied data folder does not give them away: a secret is sealed with XChaCha20-Poly1305
// under a 32-byte key that lives outside the data directory, in a file only the user can read.
//
// Protected form: "palvenor-protected:v1:" followed by standard padded base64 of the 24-byte
// nonce and the sealed bytes. It is plain ASCII (fits a JSON string, a file, a line) and can
// not be mistaken for the plain forms it replaces: a relay key in hex or base32, a token.
// The purpose (e.g. "account token") is bound in as associated data: a value protected for
// one purpose does not unprotect for another.
//
// Key file: created on first use (mode 0600, in a folder made 0700), complete or not at all:
// two processes starting at once end up with the same key. A key file that is not a regular
// file owned by the user, can be read or written by group or others, or does not hold exactly
// 32 bytes is refused with an error and left as it is, never replaced: replacing it would
// make every protected value unreadable for good, while a refusal can be repaired.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace palv {

class SecretProtector {
 public:
  // $XDG_CONFIG_HOME/palvenor/secret.key when XDG_CONFIG_HOME is an absolute path, else
  // $HOME/.config/palvenor/secret.key when HOME is; empty otherwise.
  static std::filesystem::path default_key_file();

  // Does no I/O: the key is read (or made) on first use and kept for the object's life.
  explicit SecretProtector(std::filesystem::path key_file = default_key_file());
  ~SecretProtector();  // wipes the key held in memory
  SecretProtector(const SecretProtector&) = delete;
  SecretProtector& operator=(const SecretProtector&) = delete;

  // The protected form of `secret`. Fails only when the key cannot be had.
  Result<std::string> protect(std::string_view secret, std::string_view purpose) const;
  // The secret back. Fails with a text (never holding the secret) when `text` is not in the
  // protected form, was changed, was protected for another purpose or with another key, or
  // when the key cannot be had.
  Result<std::string> unprotect(std::string_view text, std::string_view purpose) const;
  // Reads (or makes) the key now. The error is the one protect and unprotect would give; a
  // value that does not unprotect while this succeeds was sealed with another key or damaged.
  Status ensure_key() const;
  // Whether `text` is in the protected form (by its prefix; a damaged value still counts, so
  // that it is reported instead of being taken for a plain secret).
  static bool is_protected(std::string_view text) noexcept;

  const std::filesystem::path& key_file() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palv
