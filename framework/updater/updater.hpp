#pragma once
// The application's self-updater: reads the update manifest at the configured endpoint,
// compares the newest published version with the running one, downloads the program file
// published for this platform, accepts it only when its minisign signature verifies against
// the configured key, and replaces the program file atomically.
//
// Manifest (JSON object), as served at the endpoint:
//   { "version": "0.2.0",                  semantic version, one leading "v" allowed
//     "notes": "...", "pub_date": "...",   optional texts, passed on as they are
//     "platforms": { "linux-x86_64": { "url": "https://...", "signature": "<base64>" } } }
// `signature` is the standard base64 of the whole minisign signature file of the artifact
// (the same encoding as the public-key setting). Its trusted comment must name the artifact's
// file name (the URL's last path segment) and the published version, so that a signed artifact
// cannot be relabelled as another version or platform:
//   minisign -S -m palvenor-0.2.0-linux-x86_64 -t "file:palvenor-0.2.0-linux-x86_64<TAB>version:0.2.0"
// An answer 204 No Content means "no update".
// Only https:// URLs are fetched, redirects are not followed, and the artifact is the program
// file itself.
//
// Every operation blocks the calling thread on the network or the disk: call it on the
// blocking pool. An Updater is immutable; its operations may run on several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace palv {
class Runtime;
}

namespace palv::updater {

enum class Errc {
  not_configured,  // this build has no update endpoint or no update key
  invalid_config,  // endpoint not https, key unusable, running version or program path unusable
  network,         // the request could not be made or the transfer broke off
  http_status,     // an answer outside 200..299
  too_large,       // a body over its cap
  bad_manifest,    // the manifest is not the JSON above, or an artifact URL is not https
  no_platform,     // a newer version is published, but not for this platform
  bad_signature,   // no signature, not a minisign signature, another key, or it does not verify
  io,              // staging or replacing the program file failed
};

struct Error {
  Errc code;
  std::string message;  // one line for logs and the page; never holds a key
};

template <typename T>
using UpdaterResult = Result<T, Error>;

// ---- Transport -------------------------------------------------------------------------------

// Receives one response. Both calls happen on the thread that called UpdateFetcher::get, in
// order: on_head once when the status and headers are in, then on_chunk per body piece.
// Returning false from either stops the transfer.
struct FetchSink {
  std::function<bool(int status, std::optional<std::uint64_t> content_length)> on_head;
  std::function<bool(std::span<const std::uint8_t> chunk)> on_chunk;
};

// One blocking HTTPS GET as the updater needs it. Implementations must be thread-safe, refuse
// any scheme but https, and not follow redirects. get() fails with the transport's error
// text ("timed out", "connection failed (...)", ...) or when the sink stopped the transfer.
struct UpdateFetcher {
  virtual ~UpdateFetcher() = default;
  virtual Status get(const std::string& url, const FetchSink& sink) = 0;
};

struct HttpFetcherOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};  // whole request, body included
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::string user_agent;           // empty: "Palvenor/<version of this build>"
  std::filesystem::path ca_file{};  // trust anchors to use instead of the system's (loopback tests)
};

// The default fetcher, over the application's HTTP client (palv::HttpClient) on `runtime`,
// which must outlive it. Fails when the client cannot be built (an unreadable CA file, a user
// agent that is not a header value).
Result<std::shared_ptr<UpdateFetcher>> make_http_fetcher(Runtime& runtime,
                                                         HttpFetcherOptions options = {});

// ---- Configuration ---------------------------------------------------------------------------

constexpr std::uint64_t default_max_artifact_bytes = 536'870'912;  // 512 MiB
constexpr std::size_t default_max_manifest_bytes = 1'048'576;      // 1 MiB

struct UpdaterConfig {
  std::string endpoint;              // manifest URL; empty: not configured
  std::string pubkey;                // minisign public key (base64 key file, key file or key line)
  std::string current_version;       // the running package version
  std::string target;                // platform key in the manifest, e.g. "linux-x86_64"
  std::filesystem::path executable;  // the program file that install() replaces
  std::uint64_t max_artifact_bytes = default_max_artifact_bytes;
  std::size_t max_manifest_bytes = default_max_manifest_bytes;
};

// This build's settings: endpoint and key from the build settings, the package version, the
// platform of this build and running_executable() (empty when it cannot be read).
UpdaterConfig build_config();

// The running program's file, from /proc/self/exe. Once the file has been replaced the kernel
// names the old inode "<path> (deleted)"; that suffix is dropped so a restart starts the new file.
Result<std::filesystem::path> running_executable();

// ---- Operations ------------------------------------------------------------------------------

// A newer version found by check().
struct Update {
  std::string version;          // published version, without a leading "v"
  std::string current_version;  // the running version it is newer than
  std::string date;             // `pub_date` as published; empty when absent
  std::string body;             // `notes` as published; empty when absent
  std::string target;           // the platform key that was chosen
  std::string download_url;     // the artifact's https URL
  std::string signature;        // the manifest's base64 signature text, as published
  nlohmann::json raw_json;      // the whole manifest
};

struct DownloadEvents {
  // Before the first body byte; content_length is the announced length, when there is one.
  std::function<void(std::optional<std::uint64_t> content_length)> on_started;
  // After each body piece has been written.
  std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>
      on_progress;
  // After the last body piece, before the signature is checked.
  std::function<void()> on_finished;
};

// A verified artifact waiting beside the program file under a unique hidden name. Move-only;
// removes its file when destroyed unless install() consumed it.
class StagedUpdate {
 public:
  StagedUpdate(StagedUpdate&& other) noexcept;
  StagedUpdate& operator=(StagedUpdate&& other) noexcept;
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;
  ~StagedUpdate();

  const std::filesystem::path& path() const { return path_; }
  const std::string& version() const { return version_; }
  std::uint64_t size() const { return size_; }

 private:
  friend class Updater;
  StagedUpdate(std::filesystem::path path, std::string version, std::uint64_t size);
  void discard() noexcept;
  std::filesystem::path path_;
  std::string version_;
  std::uint64_t size_ = 0;
};

class Updater {
 public:
  // `fetcher` must not be null (make_http_fetcher() is the default). Never fails; a
  // configuration that cannot work is reported by check() and download().
  Updater(UpdaterConfig config, std::shared_ptr<UpdateFetcher> fetcher);

  const UpdaterConfig& config() const { return config_; }

  // Fetches the manifest. nullopt when the published version is not newer than the running
  // one (or the server answered 204). Errors: not_configured, invalid_config, network,
  // http_status, too_large, bad_manifest, no_platform.
  UpdaterResult<std::optional<Update>> check() const;

  // Checks the signature's form, key id and trusted comment (file name and version), downloads the artifact into a staged file beside
  // the program file (mode 0600 while unverified), verifies it and fsyncs it. On any error
  // nothing is left behind and the program file is untouched.
  UpdaterResult<StagedUpdate> download(const Update& update,
                                       const DownloadEvents& events = {}) const;

  // Makes the staged file 0755 and renames it over the program file, then syncs the folder:
  // a reader sees the old or the new program, never a mix. Error: io (the program untouched).
  UpdaterResult<void> install(StagedUpdate staged) const;

  // download() then install().
  UpdaterResult<void> download_and_install(const Update& update,
                                           const DownloadEvents& events = {}) const;

 private:
  UpdaterConfig config_;
  std::shared_ptr<UpdateFetcher> fetcher_;
};

}  // namespace palv::updater
