#pragma once
// gw release archives: the release target of a machine's `uname -sm`, and the download of an
// archive with its detached minisign signature over HTTPS, verified against the build's key.
// Only the archive's SHA-256 leaves this step: the machine downloads the same URL itself and
// installs it only when the digests match.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"
#include "hosts/host_error.hpp"

namespace palv {
class Runtime;
}

namespace palv::hosts {

inline constexpr std::size_t gw_archive_cap_bytes = 536'870'912;
inline constexpr std::size_t gw_signature_cap_bytes = 65'536;
inline constexpr std::chrono::seconds gw_download_timeout{300};
// Redirects followed per request; every hop must stay on https.
inline constexpr int gw_download_max_redirects = 5;

// The release target for a `uname -sm` text (trimmed, then matched case-sensitively), or none.
std::optional<std::string> gw_target_for_uname(std::string_view uname_sm);

struct ReleaseDownloadOptions {
  std::string update_pubkey;        // minisign public key (key line, file or its base64)
  std::filesystem::path ca_file{};  // certificates to trust instead of the system's; tests
  std::size_t archive_cap = gw_archive_cap_bytes;
  std::size_t signature_cap = gw_signature_cap_bytes;
  std::chrono::milliseconds timeout = gw_download_timeout;  // per request, connect to last byte
  // What the release is published as: the archive's file name and the gw version. Where the
  // signature's trusted comment names its file or version, they must be these, so that a
  // validly signed other release cannot pass as this one. Empty: not checked.
  std::string archive_name{};
  std::string version{};
};

// Downloads `url` and "{url}.minisig" (after the archive), verifies the signature and returns
// the archive's SHA-256 as 64 lowercase hex digits. Every failure is a HostError with one of
// the fixed texts ("{url} is not an https:// URL — refusing", "could not download ...", ...).
// Suspends while the requests run on the runtime's blocking pool; the runtime must outlive it.
asio::awaitable<Result<std::string, HostError>> download_gw_release(Runtime& runtime,
                                                                    std::string url,
                                                                    ReleaseDownloadOptions options);

// The body of `url` within `cap` bytes, following https redirects; none when the answer is
// 404 and `missing_is_none` is set. The error is the whole user text.
asio::awaitable<Result<std::optional<std::string>, std::string>> fetch_capped(
    const HttpClient& client, std::string url, std::size_t cap, bool missing_is_none);

// Checks `signature` (none: there was no signature file) over `archive` with `pubkey`, and what
// its trusted comment names against `subject` (see ReleaseDownloadOptions). `url` (the
// archive's) is used in the texts only.
Status verify_gw_release_signature(std::string_view url, std::string_view archive,
                                   const std::optional<std::string>& signature,
                                   std::string_view pubkey,
                                   const minisign::SignedSubject& subject = {});

}  // namespace palv::hosts
