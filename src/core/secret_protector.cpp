/*
 * Seals short secrets into printable text and opens them again, under one key per object that is
 * loaded from a file, or generated there, at first use. protect and unprotect take the same path:
 * lock the mutex, let Impl::ensure_key supply the key, then run the cipher with the purpose as
 * associated data. ensure_key tries to read the file and turns to create_key when there is none;
 * if another process gets there first, it goes round and reads that key. Failures come back as
 * error texts, and the buffers for the key and the decrypted text are wiped.
 */
#include "core/secret_protector.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include "core/unique_fd.hpp"

namespace palv {
namespace {

constexpr std::string_view protected_prefix = "palvenor-protected:v1:";
constexpr std::size_t key_size = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int base64_variant = sodium_base64_VARIANT_ORIGINAL;
// Protected values are short (tokens, keys); anything longer is not one of ours.
constexpr std::size_t max_protected_text = 1 << 20;
constexpr int max_create_attempts = 3;

std::string os_error(int code) { return std::strerror(code); }

// A byte buffer that is wiped when released: it holds keys and secrets.
struct WipedBytes {
  // Sized once and not grown: a reallocation would leave an unwiped copy behind.
  std::vector<unsigned char> bytes;
  explicit WipedBytes(std::size_t size) : bytes(size) {}
  ~WipedBytes() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

bool sodium_ready() {
  // sodium_init gives a negative result only on failure. The static runs it once per process, also
  // under concurrent callers, and remembers a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Makes every missing folder on the way to `folder`, each only for the user.
Status make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return err("making folder " + partial.string() + ": " + os_error(errno));
    }
  }
  return {};
}

Status write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

struct SecretProtector::Impl {
  std::filesystem::path key_file;
  // Guards `loaded` and `key`. `key_file` is set in the constructor and not changed after, so
  // key_file() reads it without the lock.
  std::mutex mutex;
  bool loaded = false;
  unsigned char key[key_size] = {};

  ~Impl() { sodium_memzero(key, sizeof key); }

  std::string describe(const std::string& what) const {
    return "secret key file " + key_file.string() + ": " + what;
  }

  // Reads the key from an open key file after checking that only its owner can use it.
  Status read_key(int fd) {
    struct stat info {};
    // The checks look at the open descriptor, not the path, so they hold for the very file the key
    // is then read from, even if the name is pointed elsewhere meanwhile.
    if (::fstat(fd, &info) != 0) return err(describe(os_error(errno)));
    if (!S_ISREG(info.st_mode)) return err(describe("not a regular file"));
    if (info.st_uid != ::geteuid()) return err(describe("belongs to another user"));
    if ((info.st_mode & 077) != 0) {
      return err(describe("group or others may use it; allow only its owner (chmod 600)"));
    }
    if (info.st_size != static_cast<off_t>(key_size)) {
      return err(describe("holds " + std::to_string(info.st_size) + " bytes instead of " +
                          std::to_string(key_size)));
    }
    std::size_t got = 0;
    while (got < key_size) {
      const ssize_t n = ::read(fd, key + got, key_size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return err(describe(n < 0 ? os_error(errno) : "shorter than it claims"));
      got += static_cast<std::size_t>(n);
    }
    // Set only after all bytes are in: a read that stops halfway leaves `loaded` false, and the
    // next call starts over from the first byte.
    loaded = true;
    return {};
  }

  // Writes a new key under a temporary name and links it into place, which fails when a key
  // file already exists: the key file appears complete or not at all, and the first of two
  // racing creators wins. Returns false (without error) when another key file won.
  Result<bool> create_key() {
    const auto folder = key_file.parent_path();
    if (!folder.empty()) {
      if (auto made = make_private_folders(folder); !made) return err(made.error());
    }
    WipedBytes fresh(key_size);
    randombytes_buf(fresh.bytes.data(), key_size);
    unsigned char suffix[8];
    randombytes_buf(suffix, sizeof suffix);
    char suffix_hex[sizeof suffix * 2 + 1];
    sodium_bin2hex(suffix_hex, sizeof suffix_hex, suffix, sizeof suffix);
    // In the same folder as the key file, because a hard link cannot cross file systems.
    const auto temp = key_file.string() + ".tmp." + std::to_string(::getpid()) + "." + suffix_hex;

    UniqueFd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return err(describe("creating it: " + os_error(errno)));
    Status written = write_all(file.fd, fresh.bytes.data(), key_size);
    // The bytes must reach the disk before the name does, or a crash could leave a key file
    // without its content.
    if (written && ::fsync(file.fd) != 0) written = err(os_error(errno));
    if (!written) {
      ::unlink(temp.c_str());
      return err(describe("writing it: " + written.error()));
    }
    const int linked = ::link(temp.c_str(), key_file.c_str());
    // Saved at once, since the unlink below may overwrite errno.
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
      if (link_errno == EEXIST) return false;
      return err(describe("creating it: " + os_error(link_errno)));
    }
    UniqueFd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Syncs the folder so that the new name survives a crash too. A failure is ignored: the key
    // file is in place already.
    if (dir.fd >= 0) ::fsync(dir.fd);
    // Copied only once the link has succeeded, so a key that lost the race is never used to seal
    // anything.
    std::memcpy(key, fresh.bytes.data(), key_size);
    loaded = true;
    return true;
  }

  // The key, read or made on first use. Called with `mutex` held.
  Status ensure_key() {
    if (loaded) return {};
    if (!sodium_ready()) return err("setting up libsodium failed");
    if (key_file.empty()) {
      return err("no place for the secret key: neither XDG_CONFIG_HOME nor HOME is an absolute path");
    }
    // Each round reads, and creates if nothing is there. Normally a lost race is settled in the
    // second round; the limit ends the loop if the file keeps appearing and vanishing.
    for (int attempt = 0; attempt < max_create_attempts; ++attempt) {
      // O_NONBLOCK: a FIFO in the key's place would hold the lock, and every caller, for ever.
      UniqueFd file{::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
      if (file.fd >= 0) return read_key(file.fd);
      if (errno == ELOOP) return err(describe("is a symbolic link"));
      if (errno != ENOENT) return err(describe(os_error(errno)));
      auto created = create_key();
      if (!created) return err(created.error());
      if (*created) return {};
      // Another process created it meanwhile: read theirs.
    }
    return err(describe("keeps changing while it is read"));
  }
};

std::filesystem::path SecretProtector::default_key_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "palvenor" / "secret.key";
  }
  // A relative HOME would put the key wherever the program happens to be started.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "palvenor" / "secret.key";
  }
  return {};
}

SecretProtector::SecretProtector(std::filesystem::path key_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->key_file = std::move(key_file);
}

SecretProtector::~SecretProtector() = default;

const std::filesystem::path& SecretProtector::key_file() const noexcept {
  return impl_->key_file;
}

Status SecretProtector::ensure_key() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ensure_key();
}

bool SecretProtector::is_protected(std::string_view text) noexcept {
  return text.starts_with(protected_prefix);
}

Result<std::string> SecretProtector::protect(std::string_view secret,
                                             std::string_view purpose) const {
  // Both the prefix and the purpose are authenticated, though only the prefix is stored in the
  // text; unprotect must rebuild exactly this string.
  const std::string associated = std::string(protected_prefix) + std::string(purpose);
  // Laid out as nonce, ciphertext, tag. A 5-byte secret takes 24 + 5 + 16 = 45 bytes, which is 60
  // base64 characters and 82 with the prefix.
  std::vector<unsigned char> sealed(nonce_size + secret.size() + tag_size);
  {
    std::lock_guard lock(impl_->mutex);
    if (auto ready = impl_->ensure_key(); !ready) {
      return err("protecting " + std::string(purpose) + ": " + ready.error());
    }
    // A new nonce for each call: reusing one under the same key would break the cipher's secrecy.
    // At 24 bytes, random choice makes a repeat negligibly unlikely, and equal secrets give
    // different texts.
    randombytes_buf(sealed.data(), nonce_size);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + nonce_size, &sealed_size,
        reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
        reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nullptr,
        sealed.data(), impl_->key);
  }
  std::string text(protected_prefix);
  const std::size_t encoded_size = sodium_base64_ENCODED_LEN(sealed.size(), base64_variant);
  std::string encoded(encoded_size, '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), sealed.data(), sealed.size(), base64_variant);
  encoded.resize(encoded_size - 1);  // the terminating NUL
  return text + encoded;
}

Result<std::string> SecretProtector::unprotect(std::string_view text,
                                               std::string_view purpose) const {
  const std::string subject = "unprotecting " + std::string(purpose) + ": ";
  if (!is_protected(text)) return err(subject + "the value is not in protected form");
  if (text.size() > max_protected_text) return err(subject + "the value is too long");
  const std::string_view encoded = text.substr(protected_prefix.size());

  // An upper bound for the decoded size: 60 characters give room for 48 bytes where 45 are needed.
  // The extra 3 cover a length that is not a multiple of 4, which the division rounds down.
  std::vector<unsigned char> sealed(encoded.size() / 4 * 3 + 3);
  std::size_t sealed_size = 0;
  const char* end = nullptr;
  // With `end` passed, the decoder can stop at a character it cannot use without reporting an
  // error, so the position is compared here. The minimum size keeps the subtraction for `plain`
  // from wrapping below zero.
  if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr,
                        &sealed_size, &end, base64_variant) != 0 ||
      end != encoded.data() + encoded.size() || sealed_size < nonce_size + tag_size) {
    return err(subject + "the value is damaged");
  }

  const std::string associated = std::string(protected_prefix) + std::string(purpose);
  // One spare byte, so that an empty secret still has a buffer to be written into.
  WipedBytes plain(sealed_size - nonce_size - tag_size + 1);
  unsigned long long plain_size = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto ready = impl_->ensure_key(); !ready) return err(subject + ready.error());
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.bytes.data(), &plain_size, nullptr, sealed.data() + nonce_size,
            sealed_size - nonce_size, reinterpret_cast<const unsigned char*>(associated.data()),
            associated.size(), sealed.data(), impl_->key) != 0) {
      return err(subject +
                 "the value was changed, or was protected for another purpose or with another "
                 "user's key");
    }
  }
  return std::string(reinterpret_cast<const char*>(plain.bytes.data()), plain_size);
}

}  // namespace palv
