/*
 * Finds, downloads and installs a signed replacement for the running program. A check fetches a
 * JSON manifest and yields an Update when its version is newer than the current one. A download
 * streams that artifact into a temporary file beside the executable and returns it as a
 * StagedUpdate once its minisign signature has passed; installing renames it over the executable,
 * which is untouched until then. The StagedUpdate owns the temporary file and unlinks it when
 * dropped. Both fetches share one pattern: sink callbacks record the status and any refusal, which
 * are examined after the fetcher returns.
 */
#include "framework/updater/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/minisign.hpp"
#include "core/unique_fd.hpp"
#include "framework/updater/build_settings.hpp"
#include "framework/updater/version.hpp"

namespace palv::updater {
namespace {

constexpr std::string_view https_prefix = "https://";
constexpr std::string_view deleted_suffix = " (deleted)";
constexpr mode_t program_mode = 0755;

Err<Error> fail(Errc code, std::string message) { return Err<Error>{{code, std::move(message)}}; }

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool is_https(std::string_view url) { return url.starts_with(https_prefix); }

// The last path segment of an artifact URL, without its query or fragment.
std::string_view artifact_file_name(std::string_view url) {
  // The query goes first because it may itself contain a slash: /rel/app.bin?sig=a/b is cut to
  // /rel/app.bin, and the text after the last slash is app.bin. When a search finds nothing it
  // returns npos, which keeps the whole text, since npos + 1 wraps to 0.
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

std::optional<std::string> decode_signature_file(std::string_view text, std::size_t max_bytes) {
  // Base64 turns 3 bytes into 4 characters, so oversized text can be refused before any decoding.
  // With max_bytes 10 the limit is (10 + 2) / 3 * 4 = 16 characters, the integer division rounding
  // up to whole groups.
  if (text.size() > (max_bytes + 2) / 3 * 4) return std::nullopt;
  auto bytes = base64_decode(text, base64_standard);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// write() may take only part of the data, so the rest is offered again: of 8,192 bytes with 5,000
// taken, 3,192 remain. A call interrupted by a signal is repeated, and an empty span succeeds
// without a call.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void fsync_folder(const std::filesystem::path& folder) {
  // An executable given as a bare file name has an empty parent path, which stands for the current
  // folder.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a folder that cannot be synced does not undo it.
  if (dir.fd >= 0) (void)::fsync(dir.fd);
}

// Verifies a legacy signature over a staged file without reading it into memory.
Result<void, minisign::Error> verify_mapped(int fd, std::uint64_t size,
                                            const minisign::PublicKey& key,
                                            const minisign::Signature& sig) {
  // mmap refuses a length of zero, so an empty file is verified as an empty message.
  if (size == 0) return minisign::verify(key, sig, std::string_view());
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    return Err<minisign::Error>{
        {minisign::Errc::too_large, "mapping the download: " + errno_text(errno)}};
  }
  auto result = minisign::verify(key, sig, std::span(static_cast<const std::uint8_t*>(map), size));
  ::munmap(map, size);
  return result;
}

}  // namespace

// ---- Configuration ---------------------------------------------------------------------------

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return err("reading /proc/self/exe: " + ec.message());
  // Linux appends this suffix once the running file has been unlinked or replaced, as install()
  // does with its rename. Dropping the 10 characters turns "/opt/app (deleted)" back into
  // "/opt/app", so a further update still targets the right path.
  if (path.ends_with(deleted_suffix)) path.resize(path.size() - deleted_suffix.size());
  return std::filesystem::path(path);
}

UpdaterConfig build_config() {
  UpdaterConfig config;
  config.endpoint = std::string(build::endpoint);
  config.pubkey = std::string(build::pubkey);
  config.current_version = std::string(build::version);
  config.target = std::string(build::target);
  // An unknown path is left empty rather than reported here: check() does not need it, while
  // download() and install() refuse with invalid_config.
  if (auto exe = running_executable()) config.executable = std::move(exe).value();
  return config;
}

// ---- StagedUpdate ----------------------------------------------------------------------------

StagedUpdate::StagedUpdate(std::filesystem::path path, std::string version, std::uint64_t size)
    : path_(std::move(path)), version_(std::move(version)), size_(size) {}

// The source's path must end up empty, or its destructor would unlink the file that now belongs to
// this object; a plain move of a path does not promise that.
StagedUpdate::StagedUpdate(StagedUpdate&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      version_(std::move(other.version_)),
      size_(other.size_) {}

StagedUpdate& StagedUpdate::operator=(StagedUpdate&& other) noexcept {
  // Without this test, self-assignment would delete the file it is meant to keep. Otherwise the
  // file held so far is removed before the new one is taken over.
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    version_ = std::move(other.version_);
    size_ = other.size_;
  }
  return *this;
}

StagedUpdate::~StagedUpdate() { discard(); }

// An empty path means nothing is owned, so a repeated call does nothing. A failed unlink is
// ignored, since the destructor has no way to report it.
void StagedUpdate::discard() noexcept {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// ---- Updater ---------------------------------------------------------------------------------

Updater::Updater(UpdaterConfig config, std::shared_ptr<UpdateFetcher> fetcher)
    : config_(std::move(config)), fetcher_(std::move(fetcher)) {
  assert(fetcher_ && "an Updater needs a fetcher");
}

// Settles configuration errors before touching the network. An empty optional means there is
// nothing newer: either a 204 answer or a version not greater than the current one. A missing
// signature passes here and is refused by download().
UpdaterResult<std::optional<Update>> Updater::check() const {
  if (config_.endpoint.empty()) {
    return fail(Errc::not_configured,
                "the updater is not configured: this build has no update endpoint");
  }
  if (config_.pubkey.empty()) {
    return fail(Errc::not_configured,
                "the updater is not configured: this build has no update public key");
  }
  if (!is_https(config_.endpoint)) {
    return fail(Errc::invalid_config, config_.endpoint + " is not an https:// URL — refusing");
  }
  if (auto key = minisign::parse_public_key(config_.pubkey); !key) {
    return fail(
        Errc::invalid_config,
        "this build's update public key is not a minisign public key: " + key.error().message);
  }
  auto current = parse_semver(config_.current_version);
  if (!current) {
    return fail(Errc::invalid_config, "the running version \"" + config_.current_version +
                                          "\" is not a semantic version: " + current.error());
  }

  const std::string& url = config_.endpoint;
  int status = 0;
  std::string body;
  std::optional<Error> refused;
  FetchSink sink;
  sink.on_head = [&](int s, std::optional<std::uint64_t> length) {
    status = s;
    if (s < 200 || s > 299) return false;
    if (length && *length > config_.max_manifest_bytes) {
      refused = Error{Errc::too_large, url + " is larger than " +
                                           std::to_string(config_.max_manifest_bytes) +
                                           " bytes — refusing"};
      return false;
    }
    return true;
  };
  sink.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    // body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, 10 more pass and 11 are refused.
    if (chunk.size() > config_.max_manifest_bytes - body.size()) {
      refused = Error{Errc::too_large, url + " is larger than " +
                                           std::to_string(config_.max_manifest_bytes) +
                                           " bytes — refusing"};
      return false;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  const Status fetched = fetcher_->get(url, sink);
  // The order matters: a refusal or a bad status also makes the fetcher return an error, and the
  // specific cause has to win. Status 0 means on_head never ran, so it falls through to the
  // network errors.
  if (refused) return Err<Error>{*refused};
  if (status != 0 && (status < 200 || status > 299)) {
    return fail(Errc::http_status,
                "could not fetch the update manifest " + url + ": HTTP " + status_text(status));
  }
  if (!fetched) {
    return fail(Errc::network,
                "could not fetch the update manifest " + url + ": " + fetched.error());
  }
  if (status == 0)
    return fail(Errc::network, "could not fetch the update manifest " + url + ": no answer");
  if (status == 204) return std::optional<Update>{};

  // The strict reader: nesting, numbers out of range, duplicate keys and text after the value
  // are refused like any other text that is not JSON.
  auto read = parse_json(body);
  if (!read) return fail(Errc::bad_manifest, "the update manifest at " + url + " is not JSON");
  nlohmann::json manifest = std::move(read).value();
  const auto bad = [&](const std::string& cause) {
    return fail(Errc::bad_manifest, "the update manifest at " + url + " " + cause);
  };
  if (!manifest.is_object()) return bad("is not a JSON object");
  // Absent and null fields both read as empty text; another non-text value makes the manifest bad.
  const auto text_field = [&](const char* name) -> Result<std::string> {
    const auto it = manifest.find(name);
    if (it == manifest.end() || it->is_null()) return std::string();
    if (!it->is_string()) return err(std::string("has a \"") + name + "\" that is not a text");
    return it->get<std::string>();
  };

  const auto version_it = manifest.find("version");
  if (version_it == manifest.end() || !version_it->is_string())
    return bad("has no \"version\" text");
  std::string version = version_it->get<std::string>();
  // One leading v is dropped, so v1.5.0 is compared and reported as 1.5.0; the error text below
  // quotes the manifest's own spelling.
  if (version.starts_with('v')) version.erase(0, 1);
  auto published = parse_semver(version);
  if (!published) {
    return bad("has a version \"" + version_it->get<std::string>() +
               "\" that is not a semantic version: " + published.error());
  }
  auto notes = text_field("notes");
  if (!notes) return bad(notes.error());
  auto date = text_field("pub_date");
  if (!date) return bad(date.error());
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return bad("has no \"platforms\" object");

  // Equal and older versions yield no update: 1.4.0 stays put when 1.4.0 or 1.3.9 is published.
  // The platform entry is examined only past this point, so a manifest lacking this target is an
  // error only when it offers something newer.
  if (compare(*published, *current) != std::strong_ordering::greater) {
    return std::optional<Update>{};
  }

  const auto entry = platforms->find(config_.target);
  if (entry == platforms->end()) {
    return fail(Errc::no_platform,
                "version " + version + " is published without a download for " + config_.target);
  }
  if (!entry->is_object())
    return bad("has a \"" + config_.target + "\" entry that is not an object");
  const auto url_it = entry->find("url");
  if (url_it == entry->end() || !url_it->is_string()) {
    return bad("has no \"url\" text for " + config_.target);
  }
  std::string signature;
  if (const auto sig_it = entry->find("signature"); sig_it != entry->end() && !sig_it->is_null()) {
    if (!sig_it->is_string())
      return bad("has a \"signature\" for " + config_.target + " that is not a text");
    signature = sig_it->get<std::string>();
  }

  Update update;
  update.version = std::move(version);
  update.current_version = config_.current_version;
  update.date = std::move(date).value();
  update.body = std::move(notes).value();
  update.target = config_.target;
  update.download_url = url_it->get<std::string>();
  update.signature = std::move(signature);
  // Comes last: entry and url_it point into manifest, so the fields they supply have to be read
  // before it is moved away.
  update.raw_json = std::move(manifest);
  return std::optional<Update>(std::move(update));
}

// Checks the key, the signature's form and its subject before a file is created or a byte fetched,
// then streams to disk and verifies. The caller gets a StagedUpdate only after the complete file
// has passed.
UpdaterResult<StagedUpdate> Updater::download(const Update& update,
                                              const DownloadEvents& events) const {
  const std::string& url = update.download_url;
  if (!is_https(url)) return fail(Errc::bad_manifest, url + " is not an https:// URL — refusing");

  if (config_.pubkey.empty()) {
    return fail(Errc::not_configured,
                "the updater is not configured: this build has no update public key");
  }
  auto key = minisign::parse_public_key(config_.pubkey);
  if (!key) {
    return fail(
        Errc::invalid_config,
        "this build's update public key is not a minisign public key: " + key.error().message);
  }
  if (update.signature.empty()) {
    return fail(Errc::bad_signature,
                url + " has no signature — refusing (this app only installs signed updates)");
  }
  const auto signature_file =
      decode_signature_file(update.signature, minisign::max_signature_file_bytes);
  if (!signature_file) {
    return fail(Errc::bad_signature,
                "the signature for " + url + " is not a minisign signature: it is not base64 text");
  }
  auto sig = minisign::parse_signature(*signature_file);
  if (!sig) {
    return fail(Errc::bad_signature, "the signature for " + url +
                                         " is not a minisign signature: " + sig.error().message);
  }
  const auto refuse_signature = [&](const minisign::Error& e) {
    return fail(Errc::bad_signature,
                "signature check failed for " + url + ": " + e.message + " — refusing");
  };
  // Another key is known before a byte is downloaded.
  if (auto id = minisign::check_key_id(*key, *sig); !id) return refuse_signature(id.error());
  // So is a signature made for another file or version: the trusted comment that names them
  // is covered by the global signature, which verify() checks once the bytes are in.
  if (auto subject = minisign::check_signed_subject(
          *sig, {.file = artifact_file_name(url), .version = update.version});
      !subject) {
    return refuse_signature(subject.error());
  }

  if (config_.executable.empty()) {
    return fail(Errc::invalid_config, "the updater does not know the program file to replace");
  }
  const std::filesystem::path folder = config_.executable.parent_path();
  // Staging in the executable's own folder keeps both names on one filesystem, as the rename in
  // install() requires. For /opt/app the template is /opt/.app.update-XXXXXX; mkostemp replaces
  // the X's in this buffer, so templ afterwards holds the real name.
  std::string templ =
      (folder / ("." + config_.executable.filename().string() + ".update-XXXXXX")).string();
  UniqueFd file(::mkostemp(templ.data(), O_CLOEXEC));
  if (file.fd < 0) {
    return fail(Errc::io, "staging the update beside " + config_.executable.string() + ": " +
                              errno_text(errno));
  }
  // From here the staged file is owned: every early return removes it.
  StagedUpdate staged(templ, update.version, 0);

  // A prehashed signature covers a hash that can be built chunk by chunk; a legacy one covers the
  // file itself, which must then be available whole, hence the mapping after the transfer.
  const bool prehashed = sig->algorithm == minisign::Algorithm::prehashed;
  minisign::StreamVerifier verifier(*key, *sig, 0);
  int status = 0;
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  std::optional<Error> refused;
  const auto too_large = [&] {
    return Error{Errc::too_large, url + " is larger than " +
                                      std::to_string(config_.max_artifact_bytes) +
                                      " bytes — refusing"};
  };

  FetchSink sink;
  sink.on_head = [&](int s, std::optional<std::uint64_t> length) {
    status = s;
    if (s < 200 || s > 299) return false;
    if (length && *length > config_.max_artifact_bytes) {
      refused = too_large();
      return false;
    }
    announced = length;
    if (events.on_started) events.on_started(length);
    return true;
  };
  sink.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    if (chunk.size() > config_.max_artifact_bytes - received) {
      refused = too_large();
      return false;
    }
    if (auto written = write_all(file.fd, chunk); !written) {
      refused = Error{Errc::io, "writing the update beside " + config_.executable.string() + ": " +
                                    written.error()};
      return false;
    }
    if (prehashed) (void)verifier.update(chunk);
    received += chunk.size();
    // Reports the size of this chunk, not a running total; the announced length may be empty.
    if (events.on_progress) events.on_progress(chunk.size(), announced);
    return true;
  };

  const Status fetched = fetcher_->get(url, sink);
  if (refused) return Err<Error>{*refused};
  if (status != 0 && (status < 200 || status > 299)) {
    return fail(Errc::http_status, "could not download " + url + ": HTTP " + status_text(status));
  }
  if (!fetched) return fail(Errc::network, "could not download " + url + ": " + fetched.error());
  if (status == 0) return fail(Errc::network, "could not download " + url + ": no answer");
  if (status == 204) {
    // A 204 has no body, so it cannot carry the program.
    return fail(Errc::http_status, "could not download " + url + ": HTTP " + status_text(status));
  }
  // Signals that the bytes have arrived, not that they are accepted: the signature is checked next
  // and can still fail.
  if (events.on_finished) events.on_finished();

  auto verified = prehashed ? verifier.finish() : verify_mapped(file.fd, received, *key, *sig);
  if (!verified) return refuse_signature(verified.error());

  if (::fsync(file.fd) != 0) {
    return fail(Errc::io, "syncing the update beside " + config_.executable.string() + ": " +
                              errno_text(errno));
  }
  file.reset();
  staged.size_ = received;
  return UpdaterResult<StagedUpdate>(std::move(staged));
}

// Takes the staged file by value, so an early return destroys it and removes the file; a retry
// needs a new download. No signature is checked here: the method relies on download() having done
// so.
UpdaterResult<void> Updater::install(StagedUpdate staged) const {
  if (staged.path().empty()) return fail(Errc::io, "installing the update: nothing is staged");
  const std::filesystem::path& target = config_.executable;
  if (target.empty()) {
    return fail(Errc::invalid_config, "the updater does not know the program file to replace");
  }
  const auto io_error = [&](const char* step) {
    return fail(Errc::io, std::string(step) + " " + target.string() + ": " + errno_text(errno));
  };
  {
    // O_NOFOLLOW makes the open fail if the staged name is a symbolic link. mkostemp created the
    // file for its owner alone, without execute permission, so the mode is set below; fchmod
    // ignores the umask.
    UniqueFd file(::open(staged.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) return io_error("installing the update over");
    if (::fchmod(file.fd, program_mode) != 0) return io_error("making the update executable for");
    // Contents and mode have to be on disk before the rename; otherwise a crash could leave the
    // program's name pointing at incomplete data.
    if (::fsync(file.fd) != 0) return io_error("syncing the update for");
  }
  // The name switches in one step, so whoever starts the program finds either the old file or the
  // new one, and the running process keeps its old file.
  if (::rename(staged.path().c_str(), target.c_str()) != 0) return io_error("replacing");
  // The staged name no longer exists; nothing is left to remove.
  staged.path_.clear();
  fsync_folder(target.parent_path());
  return {};
}

UpdaterResult<void> Updater::download_and_install(const Update& update,
                                                  const DownloadEvents& events) const {
  auto staged = download(update, events);
  if (!staged) return Err<Error>{std::move(staged).error()};
  return install(std::move(staged).value());
}

}  // namespace palv::updater
