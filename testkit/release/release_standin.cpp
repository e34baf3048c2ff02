/*
 * Serves signed gw archives from a local HTTPS server, with releases that can be broken on
 * purpose. start() settles the certificate and the signing key, then brings the server up.
 * publish() packs the binary, signs the intact archive, and only then damages the archive or the
 * signature as the variant asks. The results go into a map from path to body, guarded by a mutex,
 * which the server's responders consult at each request, so publishing again changes what the next
 * download gets.
 */
#include "release/release_standin.hpp"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

#include "core/base64.hpp"
#include "gateway/child_process.hpp"
#include "gateway/standins.hpp"
#include "http/test_certificate.hpp"
#include "signing/minisign_keys.hpp"
#include "support/files.hpp"

namespace palv::testkit {
namespace {

// The key line of a minisign public key file (its line starting "RW").
Result<std::string> key_line_of(const std::filesystem::path& file) {
  auto text = read_file_checked(file);
  if (!text) return err(text.error());
  std::istringstream lines(text.value());
  for (std::string line; std::getline(lines, line);) {
    // getline() removes only the newline, so a file with CRLF endings would otherwise leave a
    // carriage return in the key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("RW")) return line;
  }
  return err(file.string() + " holds no minisign public key line");
}

// `signature` with the line that starts with `prefix` passed through `change`.
std::string change_line(const std::string& signature, std::string_view prefix,
                        const std::function<std::string(const std::string&)>& change) {
  std::istringstream lines(signature);
  std::string out;
  bool done = false;
  for (std::string line; std::getline(lines, line);) {
    // Only the first matching line is changed. Every line is written back with a newline, so a
    // last line that lacked one gains it.
    if (!done && line.starts_with(prefix)) {
      line = change(line);
      done = true;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

struct ReleaseStandIn::Impl {
  TempDir folder{"palv-rel"};
  // Filled only when the caller gave no TLS files; kept here because `ca_file` then names this
  // certificate's file.
  std::optional<TestCertificate> certificate;
  std::filesystem::path ca_file;
  std::unique_ptr<HttpStandIn> http;
  std::optional<MinisignKeys> throwaway;
  // Made on the first call of other_public_key() and reused from then on.
  std::optional<MinisignKeys> other;
  std::filesystem::path secret_key_file;
  std::string public_key;
  // Numbers both signature files and archive folders, so that names inside `folder` never collide.
  std::atomic<unsigned> counter{0};

  // Shared between publishing calls and the HTTP responders, hence a mutex of its own.
  struct Served {
    std::mutex mutex;
    std::map<std::string, std::string> bodies;  // by path
  };
  std::shared_ptr<Served> served = std::make_shared<Served>();

  // Returns the text of the signature file, whichever way it was made.
  Result<std::string> sign(const std::filesystem::path& file, bool legacy,
                           const std::string& comment) {
    MinisignSignOptions options{
        .legacy = legacy, .trusted_comment = comment, .untrusted_comment = ""};
    if (throwaway) return throwaway->sign_file(file, options);
    const auto sig =
        std::filesystem::path(folder.path()) / ("sig-" + std::to_string(counter++) + ".minisig");
    std::vector<std::string> args = {
        "-S", "-s", secret_key_file.string(), "-m", file.string(), "-x", sig.string()};
    if (legacy) args.push_back("-l");
    // Without `-t`, minisign writes its own trusted comment, which is what an empty `comment` asks
    // for.
    if (!comment.empty()) {
      args.push_back("-t");
      args.push_back(comment);
    }
    if (auto run = run_minisign(args, folder.path()); !run) return err(run.error());
    return read_file_checked(sig);
  }

  // An empty `body` withdraws the path: the responder is still set, but finds no entry and answers
  // 404.
  void serve(const std::string& path, std::optional<std::string> body) {
    {
      std::lock_guard lock(served->mutex);
      if (body) {
        served->bodies[path] = std::move(*body);
      } else {
        served->bodies.erase(path);
      }
    }
    // The responder holds only a weak reference, so it does not keep the bodies alive; once they
    // are gone it answers 404.
    std::weak_ptr<Served> weak = served;
    http->set_responder("GET", path, [weak, path](const RecordedRequest&) {
      auto state = weak.lock();
      if (!state) return ScriptedReply{.status = 404, .body = "not found"};
      std::lock_guard lock(state->mutex);
      auto it = state->bodies.find(path);
      if (it == state->bodies.end()) return ScriptedReply{.status = 404, .body = "not found"};
      return ScriptedReply{.status = 200,
                           .headers = {{"Content-Type", "application/octet-stream"}},
                           .body = it->second};
    });
  }
};

Result<std::string> pack_gw_archive(const std::filesystem::path& gw_binary,
                                    std::string_view archive_name) {
  TempDir work("palv-pack");
  const std::filesystem::path stage = std::filesystem::path(work.path()) / "stage";
  // The directory named after the archive becomes the top entry in the tar, because tar runs with
  // `-C stage` and is given only that name.
  const std::filesystem::path dir = stage / std::string(archive_name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("packing the gw archive: " + ec.message());
  std::filesystem::copy_file(gw_binary, dir / "gw",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return err("packing the gw archive: copying " + gw_binary.string() + ": " + ec.message());
  ::chmod((dir / "gw").c_str(), 0755);
  const std::filesystem::path out = std::filesystem::path(work.path()) / "gw.tar.xz";
  // The fastest xz preset: the archives are made for every test run.
  auto tar = ChildProcess::start(
      {.argv = {"tar", "-cJf", out.string(), "-C", stage.string(), std::string(archive_name)},
       .env = {{"XZ_OPT", "-0"}},
       .stderr_path = ""});
  if (!tar) return err("packing the gw archive: " + tar.error());
  auto code = tar.value()->wait_exit(std::chrono::seconds(60));
  // A missing exit code and a nonzero one are reported alike.
  if (!code || *code != 0) return err("packing the gw archive: tar failed");
  // Returns the bytes and not a path, since the file lies in a temporary directory that belongs to
  // this call.
  return read_file_checked(out);
}

ReleaseStandIn::ReleaseStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReleaseStandIn::~ReleaseStandIn() {
  // Stops the server while the members its responders use still exist.
  if (impl_ && impl_->http) impl_->http->stop();
}

Result<std::unique_ptr<ReleaseStandIn>> ReleaseStandIn::start(ReleaseStandInOptions options) {
  // Each early return below frees the half-built state. The server starts last, so a certificate
  // or key failure never leaves one running.
  auto impl = std::make_unique<Impl>();
  StandInTls tls;
  if (options.tls) {
    tls = *options.tls;
  } else {
    auto certificate = TestCertificate::create();
    if (!certificate) return err("release stand-in: " + certificate.error());
    impl->certificate = std::move(certificate).value();
    tls = impl->certificate->tls();
  }
  impl->ca_file = tls.cert_file;
  // The secret key path alone decides: if it is empty, `public_key_file` is not read even when
  // given.
  if (options.secret_key_file.empty()) {
    auto keys = MinisignKeys::generate();
    if (!keys) return err("release stand-in: " + keys.error());
    impl->public_key = keys.value().public_key_line();
    impl->throwaway.emplace(std::move(keys).value());
  } else {
    // Taken from the file as it stands; nothing here checks that it belongs to the secret key.
    auto line = key_line_of(options.public_key_file);
    if (!line) return err("release stand-in: " + line.error());
    impl->public_key = std::move(line).value();
    impl->secret_key_file = options.secret_key_file;
  }
  auto http = HttpStandIn::start({.tls = tls, .port = options.port});
  if (!http) return err("release stand-in: " + http.error());
  impl->http = std::move(http).value();
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<ReleaseStandIn>(new ReleaseStandIn(std::move(impl)));
}

std::string ReleaseStandIn::origin() const { return impl_->http->origin(); }

std::string ReleaseStandIn::archive_path(std::string_view version, std::string_view target) const {
  // Version "1.2.0" and target "linux" give "/gw/v1.2.0/gw-daemon-linux.tar.xz"; the "v" is added
  // here, so the version is passed without it.
  return "/gw/v" + std::string(version) + "/gw-daemon-" + std::string(target) + ".tar.xz";
}

std::string ReleaseStandIn::archive_url(std::string_view version, std::string_view target) const {
  return origin() + archive_path(version, target);
}

const std::filesystem::path& ReleaseStandIn::ca_file() const { return impl_->ca_file; }
const std::string& ReleaseStandIn::public_key() const { return impl_->public_key; }

// Later calls return the same key, and the wrong_key variant signs with it, so a client that
// trusts this line would accept those releases.
Result<std::string> ReleaseStandIn::other_public_key() {
  if (!impl_->other) {
    auto keys = MinisignKeys::generate();
    if (!keys) return err(keys.error());
    impl_->other.emplace(std::move(keys).value());
  }
  return impl_->other->public_key_line();
}

// A failure at any step returns before anything is stored, so what was served for this version and
// target stays as it was.
Status ReleaseStandIn::publish(std::string_view version, std::string_view target,
                               const std::filesystem::path& gw_binary,
                               const PublishOptions& options) {
  const std::string path = archive_path(version, target);
  const std::string sig_path = path + ".minisig";
  // Nothing is packed or signed here, and `gw_binary` is not read. Any signature from an earlier
  // publish is withdrawn.
  if (options.variant == ReleaseVariant::oversize) {
    impl_->serve(path, std::string(options.oversize_bytes, 'x'));
    impl_->serve(sig_path, std::nullopt);
    return {};
  }
  auto archive = pack_gw_archive(gw_binary, "gw-daemon-" + std::string(target));
  if (!archive) return err(archive.error());
  // Signed under its published name, which minisign's own trusted comment names.
  const auto folder =
      std::filesystem::path(impl_->folder.path()) / ("archive-" + std::to_string(impl_->counter++));
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return err("making " + folder.string() + ": " + made.message());
  const auto file = folder / ("gw-daemon-" + std::string(target) + ".tar.xz");
  if (auto written = write_file(file, archive.value()); !written) return written;

  // Stays empty for unsigned_release, which makes the signature path answer 404 at the end.
  std::optional<std::string> signature;
  const bool legacy = options.variant == ReleaseVariant::legacy;
  if (options.variant == ReleaseVariant::wrong_key) {
    // Called to make sure `impl_->other` exists before it is used; the returned line itself is not
    // needed.
    if (auto key = other_public_key(); !key) return err(key.error());
    auto signed_text = impl_->other->sign_file(
        file,
        {.legacy = false, .trusted_comment = options.trusted_comment, .untrusted_comment = ""});
    if (!signed_text) return err(signed_text.error());
    signature = std::move(signed_text).value();
  } else if (options.variant == ReleaseVariant::malformed_signature) {
    signature = "untrusted comment: not a signature\nthis is not a signature line\n";
  } else if (options.variant != ReleaseVariant::unsigned_release) {
    auto signed_text = impl_->sign(file, legacy, options.trusted_comment);
    if (!signed_text) return err(signed_text.error());
    signature = std::move(signed_text).value();
  }
  std::string body = std::move(archive).value();
  switch (options.variant) {
    case ReleaseVariant::tampered:
      // Flips the lowest bit of the middle byte, so the length stays the same: in a 1000-byte
      // archive, byte 500 goes from 0x41 to 0x40. The signature was made over the unchanged file.
      body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x01);
      break;
    // The prefix must start the line, so "untrusted comment: " is not matched. The archive's own
    // signature still holds; the one that covers the trusted comment does not.
    case ReleaseVariant::altered_comment:
      *signature = change_line(*signature, "trusted comment: ", [](const std::string& line) {
        return line + " (altered)";
      });
      break;
    case ReleaseVariant::bad_signature: {
      // The line after the untrusted comment: algorithm, key id, then the 64 signature bytes.
      bool after_comment = false;
      std::istringstream lines(*signature);
      std::string out;
      for (std::string line; std::getline(lines, line);) {
        if (after_comment) {
          auto bytes = base64_decode(line, base64_standard);
          // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 of signature. Index 20
          // therefore falls inside the signature, at its eleventh byte, and the key id still
          // matches.
          if (bytes && bytes.value().size() == 74) {
            bytes.value()[20] ^= 0x01;
            line = base64_encode(std::span<const std::uint8_t>(bytes.value()), base64_standard);
          }
          after_comment = false;
        }
        // Tested after the block above, so the flag applies to the next line and not to the
        // comment itself.
        if (line.starts_with("untrusted comment: ")) after_comment = true;
        out += line + "\n";
      }
      *signature = out;
      break;
    }
    default:
      break;
  }
  impl_->serve(path, std::move(body));
  impl_->serve(sig_path, std::move(signature));
  return {};
}

// Changes only the responder: served_archive() still returns the bytes published for that path, if
// there are any.
void ReleaseStandIn::redirect(std::string path, std::string location) {
  impl_->http->set_responder("GET", std::move(path), [location](const RecordedRequest&) {
    return ScriptedReply{.status = 302, .headers = {{"Location", location}}, .body = ""};
  });
}

// Empty if nothing is stored for that version and target. The bytes are copied under the lock, so
// a later publish does not affect the result.
std::optional<std::string> ReleaseStandIn::served_archive(std::string_view version,
                                                          std::string_view target) const {
  std::lock_guard lock(impl_->served->mutex);
  auto it = impl_->served->bodies.find(archive_path(version, target));
  if (it == impl_->served->bodies.end()) return std::nullopt;
  return it->second;
}

HttpStandIn& ReleaseStandIn::http() { return *impl_->http; }
std::vector<RecordedRequest> ReleaseStandIn::requests() const { return impl_->http->requests(); }

}  // namespace palv::testkit
