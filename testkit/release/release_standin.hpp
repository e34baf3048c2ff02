#pragma once
// A loopback HTTPS gw release server: serves "/gw/v{version}/gw-daemon-{target}.tar.xz"
// (an xz tar holding gw-daemon-{target}/gw) and its ".minisig", signed with a throwaway key or
// a given one, plus deliberately broken variants for the refusal tests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/stand_in.hpp"

namespace palv::testkit {

enum class ReleaseVariant {
  good,                 // archive and its signature
  unsigned_release,     // no signature file (404)
  wrong_key,            // signed with another key (its key id differs)
  bad_signature,        // the right key id, but the signature bytes do not hold
  malformed_signature,  // a signature file that is not one
  tampered,             // one byte of the archive changed after signing
  altered_comment,      // the trusted comment changed after signing
  legacy,               // signed over the file itself ("Ed") instead of its hash
  oversize,             // an archive body of `oversize_bytes` bytes (unsigned)
};

struct ReleaseStandInOptions {
  std::uint16_t port = 0;           // 0: an ephemeral port
  std::optional<StandInTls> tls{};  // none: a throwaway certificate
  // Sign with this minisign key pair (secret key without a password); empty: a throwaway pair.
  std::filesystem::path secret_key_file{};
  std::filesystem::path public_key_file{};
};

struct PublishOptions {
  ReleaseVariant variant = ReleaseVariant::good;
  std::size_t oversize_bytes = 0;  // for `oversize`
  std::string trusted_comment{};   // empty: minisign's own
};

class ReleaseStandIn {
 public:
  static Result<std::unique_ptr<ReleaseStandIn>> start(ReleaseStandInOptions options = {});
  ~ReleaseStandIn();
  ReleaseStandIn(const ReleaseStandIn&) = delete;
  ReleaseStandIn& operator=(const ReleaseStandIn&) = delete;

  // "https://127.0.0.1:PORT"
  std::string origin() const;
  std::string archive_path(std::string_view version, std::string_view target) const;
  std::string archive_url(std::string_view version, std::string_view target) const;
  // The certificate to trust for origin() (PEM).
  const std::filesystem::path& ca_file() const;
  // The public key line ("RW...") the releases are signed with.
  const std::string& public_key() const;
  // A key line of another key pair, for builds that trust the wrong key.
  Result<std::string> other_public_key();

  // Packs `gw_binary` as gw-daemon-{target}/gw into an xz tar and serves it (and its
  // signature, per the variant) for that version and target, replacing what was there.
  Status publish(std::string_view version, std::string_view target,
                 const std::filesystem::path& gw_binary, const PublishOptions& options = {});
  // Answers `path` with a redirect (302) to `location`.
  void redirect(std::string path, std::string location);
  // The bytes served for the archive of that version and target (after any tampering).
  std::optional<std::string> served_archive(std::string_view version,
                                            std::string_view target) const;

  HttpStandIn& http();
  std::vector<RecordedRequest> requests() const;

  struct Impl;

 private:
  explicit ReleaseStandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Packs `gw_binary` as {archive_name}/gw into an xz-compressed tar (tar and xz on PATH).
Result<std::string> pack_gw_archive(const std::filesystem::path& gw_binary,
                                    std::string_view archive_name);

}  // namespace palv::testkit
