#pragma once
// This client's relay identity: an Ed25519 key pair whose public half is its endpoint id. The
// secret half lives in relay.key in the data directory, made on first use and read back at
// every later start.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "machines/endpoint_id.hpp"

namespace palv {
class SecretProtector;
class Url;
}  // namespace palv

namespace palv::machines {

// The 32-byte seed and its public key. Every copy wipes its secret bytes when released.
class RelayKey {
 public:
  // A new key from the system's secure random generator.
  static RelayKey generate();
  static RelayKey from_seed(const std::array<std::uint8_t, 32>& seed);

  RelayKey(const RelayKey& other);
  RelayKey& operator=(const RelayKey& other);
  ~RelayKey();

  const std::array<std::uint8_t, 32>& seed() const noexcept { return seed_; }
  const EndpointId& endpoint_id() const noexcept { return id_; }

 private:
  RelayKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  EndpointId id_{};
};

// The purpose the key is protected for in relay.key.
inline constexpr std::string_view relay_key_purpose = "relay key";

// The plain text forms of the secret key (white space already trimmed): exactly 64 lowercase
// hexadecimal digits, or any other text that, upper-cased, is unpadded base32 of 32 bytes.
std::optional<RelayKey> parse_relay_secret_text(std::string_view text);

// relay.key of one data directory and the key it holds, cached once loaded or made. Any
// thread; file work is serialised.
class RelayKeyStore {
 public:
  RelayKeyStore(std::filesystem::path data_dir, const SecretProtector& protector);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The cached key; else the file's (protected or plain; a plain file is rewritten
  // protected); else a new key, saved protected before it is returned. A file that does not
  // parse is first renamed to relay.key.unreadable (or .unreadable.N), never overwritten; a
  // protected file is not judged while the user's key cannot be had, nor a file that cannot be
  // read ("reading relay.key: ..."). Other errors read "saving relay.key: <system's text>"
  // (the lock relay.key.lock, held across processes for the file work, included); nothing is
  // cached then and the next call tries again.
  Result<RelayKey> load_or_create();
  // This app's endpoint id, or none (logged) when the key cannot be had.
  std::vector<EndpointId> endpoint_ids();

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path path_;
  const SecretProtector* protector_;
  std::mutex file_mutex_;
  std::mutex cell_mutex_;
  std::optional<RelayKey> cell_;
};

// The process's store: relay.key of the data directory, protected with the user's default
// protector; made on first use and kept until the process ends.
std::shared_ptr<RelayKeyStore> process_relay_key_store();

// Whether `url` is one of `configured` (the configured relay URLs): items that parse as URLs
// are compared by their serialisation, others as text without trailing "/".
bool is_configured_relay(const Url& url, const std::vector<std::string>& configured);

}  // namespace palv::machines
