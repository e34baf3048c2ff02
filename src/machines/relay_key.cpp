#include "machines/relay_key.hpp"

#include <sodium.h>

#include <stdexcept>
#include <system_error>

#include "core/base32.hpp"
#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/file_read.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/secret_protector.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace palv::machines {

namespace {

constexpr std::string_view relay_log_target = "relay";
constexpr std::size_t max_relay_key_file_bytes = 4096;

void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

RelayKey RelayKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  RelayKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

RelayKey RelayKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  RelayKey key;
  key.seed_ = seed;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(key.id_.bytes.data(), expanded.data(), key.seed_.data());
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

RelayKey::RelayKey(const RelayKey& other) : seed_(other.seed_), id_(other.id_) {}

RelayKey& RelayKey::operator=(const RelayKey& other) {
  if (this != &other) {
    seed_ = other.seed_;
    id_ = other.id_;
  }
  return *this;
}

RelayKey::~RelayKey() { sodium_memzero(seed_.data(), seed_.size()); }

std::optional<RelayKey> parse_relay_secret_text(std::string_view text) {
  std::optional<std::vector<std::uint8_t>> bytes;
  if (text.size() == 64) {
    bytes = hex_decode_lower(text);
  } else {
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto decoded = base32_decode(upper);
    sodium_memzero(upper.data(), upper.size());
    if (decoded) bytes = std::move(decoded).value();
  }
  if (!bytes || bytes->size() != 32) {
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  sodium_memzero(bytes->data(), bytes->size());
  RelayKey key = RelayKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

RelayKeyStore::RelayKeyStore(std::filesystem::path data_dir, const SecretProtector& protector)
    : data_dir_(std::move(data_dir)), path_(data_dir_ / "relay.key"), protector_(&protector) {}

Result<RelayKey> RelayKeyStore::load_or_create() {
  {
    std::lock_guard cell(cell_mutex_);
    if (cell_) return *cell_;
  }
  // Held across processes as well: two clients starting on one data directory must not each
  // make a key, one of them then running under an identity the file no longer holds.
  auto file = lock_data_file(file_mutex_, path_);
  if (!file) return err("saving relay.key: " + file.error().message());
  {
    std::lock_guard cell(cell_mutex_);
    if (cell_) return *cell_;
  }

  auto save = [this](const RelayKey& key) -> Status {
    if (auto made = create_private_folders(data_dir_); !made) {
      return err("saving relay.key: " + made.error().message());
    }
    std::string_view seed(reinterpret_cast<const char*>(key.seed().data()), key.seed().size());
    auto sealed = protector_->protect(seed, relay_key_purpose);
    if (!sealed) return err("saving relay.key: " + sealed.error());
    auto written = atomic_write(path_, *sealed);
    if (!written) return err("saving relay.key: " + written.error().message());
    return {};
  };

  std::optional<RelayKey> key;
  auto content = read_file_capped(path_, max_relay_key_file_bytes);
  if (!content && content.error().fault != FileReadFault::missing &&
      content.error().fault != FileReadFault::too_large) {
    // A file that is there but cannot be opened (no access, a folder, a FIFO) may hold this
    // client's identity: it is neither judged nor replaced.
    return err("reading relay.key: " + file_read_error_text(content.error(), max_relay_key_file_bytes) +
               "; repair or remove " + path_.string());
  }
  if (content || content.error().fault == FileReadFault::too_large) {
    bool plain = false;
    if (content) {
      std::string_view text = trim_white_space(*content);
      if (SecretProtector::is_protected(text)) {
        // Without the user's key the file cannot be judged: it is left alone, and so is the
        // key file, which the error tells the user to repair.
        if (auto ready = protector_->ensure_key(); !ready) {
          sodium_memzero(content->data(), content->size());
          return err("reading relay.key: " + ready.error());
        }
        auto seed = protector_->unprotect(text, relay_key_purpose);
        if (seed && seed->size() == 32) {
          std::array<std::uint8_t, 32> bytes{};
          std::copy(seed->begin(), seed->end(), bytes.begin());
          key = RelayKey::from_seed(bytes);
          sodium_memzero(bytes.data(), bytes.size());
        }
        if (seed) sodium_memzero(seed->data(), seed->size());
      } else if (is_valid_utf8(text)) {
        key = parse_relay_secret_text(text);
        plain = key.has_value();
      }
      sodium_memzero(content->data(), content->size());
    }
    if (!key) {
      // Kept under another name, never overwritten: a key sealed with a key file that was
      // lost or replaced opens again once that file is put back.
      auto aside = move_aside(path_, "unreadable");
      if (!aside) return err("setting relay.key aside: " + aside.error().message());
      PALV_WARN(relay_log_target, "relay key does not parse; making a new one", {"path", path_},
                {"kept", *aside});
    } else if (plain) {
      // A key found in plain form is stored protected from now on; if that fails the plain
      // file stays and still works.
      if (auto saved = save(*key); !saved) {
        PALV_WARN(relay_log_target, "could not store relay.key protected", {"err", saved.error()});
      }
    }
  }
  if (!key) {
    RelayKey made = RelayKey::generate();
    if (auto saved = save(made); !saved) return err(saved.error());
    PALV_INFO(relay_log_target, "made a relay key", {"id", made.endpoint_id().text()},
              {"file", "relay.key"});
    key = std::move(made);
  }
  std::lock_guard cell(cell_mutex_);
  if (!cell_) cell_ = std::move(key);
  return *cell_;
}

std::vector<EndpointId> RelayKeyStore::endpoint_ids() {
  auto key = load_or_create();
  if (!key) {
    PALV_WARN(relay_log_target, "no relay key for this app", {"err", key.error()});
    return {};
  }
  return {key->endpoint_id()};
}

std::shared_ptr<RelayKeyStore> process_relay_key_store() {
  static const auto protector = std::make_shared<SecretProtector>();
  static const auto store = std::make_shared<RelayKeyStore>(palv::data_dir(), *protector);
  return store;
}

bool is_configured_relay(const Url& url, const std::vector<std::string>& configured) {
  const std::string wanted = strip_trailing_slashes(url.href());
  for (const std::string& item : configured) {
    auto parsed = Url::parse(item);
    if (parsed) {
      if (parsed->href() == url.href()) return true;
    } else if (strip_trailing_slashes(item) == wanted) {
      return true;
    }
  }
  return false;
}

}  // namespace palv::machines
