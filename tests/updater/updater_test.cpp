#include "framework/updater/updater.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "core/runtime.hpp"
#include "http/stand_in.hpp"
#include "http/test_certificate.hpp"
#include "signing/key_pair_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace palv::updater {
namespace {

using testkit::HttpStandIn;
using testkit::MinisignKeys;
using testkit::MinisignSignOptions;
using testkit::read_file;
using testkit::ScriptedReply;
using testkit::TempDir;
using testkit::TestCertificate;

constexpr const char* manifest_path = "/app/latest.json";
constexpr const char* artifact_path = "/app/palvenor-0.2.0";
// Unlike the made artifacts, this text is short and fixed, so a single comparison tells whether
// the program was replaced.
const std::string old_program = "#!/bin/sh\necho old program\n";

// The seed is fixed, so the same size gives the same bytes on every call and every run. The bytes
// take all values, zero and line feeds included, which would expose text handling on the way to
// the disk.
std::string make_artifact(std::size_t size) {
  std::mt19937 rng(42);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator promises no order, so the names are sorted before tests compare them with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

// Requests the stand-in has seen for `path`.
std::size_t hits(const HttpStandIn& server, std::string_view path) {
  const auto seen = server.requests();
  return static_cast<std::size_t>(std::count_if(
      seen.begin(), seen.end(), [&](const auto& r) { return r.path == path; }));
}

// An HTTPS stand-in with the throwaway certificate.
std::unique_ptr<HttpStandIn> start_https(const TestCertificate& certificate) {
  auto started = HttpStandIn::start({.tls = certificate.tls()});
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
  return started.ok() ? std::move(started).value() : nullptr;
}

// Answers every GET of `path` with `reply`, until replaced.
void serve(HttpStandIn& server, const std::string& path, ScriptedReply reply) {
  // The reply is captured by value, because the responder is called long after this function has
  // returned.
  server.set_responder("GET", path, [reply](const auto&) { return reply; });
}

// Gives each test its own server, certificate and program folder. The key pairs come from the base
// class: keys_a is the pair the updater is configured with, keys_b a stranger's.
class UpdaterTest : public testkit::MinisignKeyPairsTest {
 protected:
  void SetUp() override {
    MinisignKeyPairsTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // setup would go on without keys.
    if (HasFatalFailure()) return;
    auto made = TestCertificate::create();
    ASSERT_TRUE(made.ok()) << made.error();
    certificate.emplace(std::move(made).value());
    server = start_https(*certificate);
    ASSERT_TRUE(server);
    program = folder / "palvenor";
    std::ofstream(program, std::ios::binary) << old_program;
    // An installed program is expected to have this mode again, although its staged file is 0600.
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }

  // A configuration with which check() succeeds. Tests change single fields of the copy they get,
  // so a refusal can be put down to that field.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server->url(manifest_path);
    c.pubkey = keys_a->public_key_setting();
    c.current_version = "0.1.1";
    c.target = build_config().target;
    c.executable = program;
    return c;
  }

  // A fetcher that trusts the stand-in's certificate (none: only the system's store).
  std::shared_ptr<UpdateFetcher> fetcher(bool trust_stand_in = true) {
    HttpFetcherOptions options;
    if (trust_stand_in) options.ca_file = certificate->cert_file();
    options.timeout = std::chrono::seconds(30);
    auto made = make_http_fetcher(runtime, options);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    return made.ok() ? std::move(made).value() : nullptr;
  }

  // Every call makes a new fetcher, so updaters made here do not share one.
  Updater updater(const UpdaterConfig& c) { return Updater(c, fetcher()); }
  Updater updater() { return updater(config()); }

  // The trusted comment a publisher gives an artifact: its file name and its version.
  static std::string subject_comment(std::string_view file = "palvenor-0.2.0",
                                     std::string_view version = "0.2.0") {
    return "timestamp:1700000000\tfile:" + std::string(file) + "\tversion:" + std::string(version);
  }

  // Signs the bytes and wraps the whole signature text in base64, the form the manifest's
  // signature field carries. The trusted comment is signed too, so a test that wants another file
  // name or version must have it signed here and cannot edit it afterwards.
  static std::string signature_of(std::string_view bytes, const MinisignKeys& by,
                                  bool legacy = false, std::string trusted = subject_comment()) {
    MinisignSignOptions options;
    options.legacy = legacy;
    options.trusted_comment = std::move(trusted);
    auto sig = by.sign(bytes, options);
    EXPECT_TRUE(sig.ok()) << sig.error();
    return testkit::base64_encode(sig.ok() ? sig.value() : std::string());
  }

  nlohmann::json manifest(const std::string& version, const std::string& url,
                          const std::string& signature) const {
    // The nested braces build one platform entry: the build's target maps to an object with url
    // and signature.
    return {{"version", version},
            {"notes", "Faster start"},
            {"pub_date", "2025-05-01T10:00:00Z"},
            {"platforms", {{build_config().target, {{"url", url}, {"signature", signature}}}}}};
  }

  void serve_manifest(const nlohmann::json& m) {
    serve(*server, manifest_path,
          {.headers = {{"Content-Type", "application/json"}}, .body = m.dump()});
  }

  void serve_artifact(const std::string& bytes, bool chunked = false) {
    serve(*server, artifact_path, {.body = bytes, .chunked = chunked});
  }

  // The update the manifest names, through check().
  Update checked_update() {
    auto found = updater().check();
    EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error().message);
    EXPECT_TRUE(found.ok() && found->has_value());
    // The first star reaches the optional inside the result, the second the update. After a
    // failure an empty Update is returned, so the expectations above report the cause and nothing
    // is dereferenced.
    return found.ok() && found->has_value() ? **found : Update{};
  }

  Runtime runtime{{.worker_threads = 1, .blocking_threads = 1}};
  std::optional<TestCertificate> certificate;
  std::unique_ptr<HttpStandIn> server;
  TempDir dir{"palv-updater"};
  // Refers into dir, so dir has to be declared before it.
  const std::filesystem::path& folder = dir.path();
  std::filesystem::path program;
};

// The leading "v" of the manifest's version is dropped in the answer, while raw_json keeps the
// manifest as it was served.
TEST_F(UpdaterTest, CheckFindsANewerVersion) {
  const auto m = manifest("v0.2.0", server->url(artifact_path), "c2ln");
  serve_manifest(m);
  auto found = updater().check();
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  const Update& u = **found;
  EXPECT_EQ(u.version, "0.2.0");
  EXPECT_EQ(u.current_version, "0.1.1");
  EXPECT_EQ(u.body, "Faster start");
  EXPECT_EQ(u.date, "2025-05-01T10:00:00Z");
  // The target is spelled out, so this test holds on a build for linux-x86_64.
  EXPECT_EQ(u.target, "linux-x86_64");
  EXPECT_EQ(u.download_url, server->url(artifact_path));
  // check() passes the signature on unexamined; it is verified when the artifact is downloaded.
  EXPECT_EQ(u.signature, "c2ln");
  EXPECT_EQ(u.raw_json, m);
}

// No update is a successful result that holds nothing, not an error. Build metadata does not count
// in the comparison, so 0.1.1+42 equals 0.1.1, and the pre-release 0.1.1-rc.2 ranks below it.
TEST_F(UpdaterTest, CheckAnswersNoneUnlessNewer) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;  // null: the server answers 204
  } cases[] = {
      {"same version", [](auto& m) { m["version"] = "0.1.1"; }},
      {"older version", [](auto& m) { m["version"] = "0.1.0"; }},
      {"pre-release of the running version", [](auto& m) { m["version"] = "0.1.1-rc.2"; }},
      {"same version with build metadata", [](auto& m) { m["version"] = "0.1.1+42"; }},
      {"older, without this platform",
       [](auto& m) {
         // The version is compared before the platform is looked up: an older release without this
         // platform is simply no update, while a newer one is a no_platform error in the next
         // test.
         m["version"] = "0.0.9";
         m["platforms"] = nlohmann::json::object();
       }},
      {"204 No Content", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.edit) {
      // Each row starts from a manifest that would be offered as an update, so the edit alone
      // explains the empty answer.
      auto m = manifest("0.2.0", server->url(artifact_path), "c2ln");
      c.edit(m);
      serve_manifest(m);
    } else {
      serve(*server, manifest_path, {.status = 204});
    }
    auto found = updater().check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found->has_value());
  }
}

TEST_F(UpdaterTest, CheckRefusesWithAClearError) {
  // A socket that is bound but not listening: connecting to it is refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left at 0 for the kernel to choose; getsockname reads back which one it took. The
  // socket stays open until the end of the test, so no other program can take the port.
  socklen_t len = sizeof addr;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed_url =
      "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + manifest_path;

  const auto good = manifest("0.2.0", server->url(artifact_path), "c2ln");
  // Edits a copy, so good stays unchanged for the other rows.
  const auto with = [&](std::function<void(nlohmann::json&)> edit) {
    auto m = good;
    edit(m);
    return m.dump();
  };
  // A null configure keeps the working configuration. The code and a part of the message are both
  // checked, because several rows share a code: bad_manifest alone would not tell a missing
  // version from a malformed one.
  struct Case {
    const char* name;
    std::function<void(UpdaterConfig&)> configure;
    int status;
    std::string body;
    Errc expected;
    const char* text;  // part of the message
  } cases[] = {
      {"no endpoint", [](auto& c) { c.endpoint.clear(); }, 200, good.dump(), Errc::not_configured,
       "no update endpoint"},
      {"no key", [](auto& c) { c.pubkey.clear(); }, 200, good.dump(), Errc::not_configured,
       "no update public key"},
      {"plain http endpoint", [](auto& c) { c.endpoint = "http://127.0.0.1:1/app/latest.json"; },
       200, good.dump(), Errc::invalid_config, "is not an https:// URL"},
      {"upper-case scheme", [](auto& c) { c.endpoint = "HTTPS://127.0.0.1:1/app/latest.json"; },
       200, good.dump(), Errc::invalid_config, "is not an https:// URL"},
      {"key that is not a key", [](auto& c) { c.pubkey = "not a key"; }, 200, good.dump(),
       Errc::invalid_config, "not a minisign public key"},
      {"running version unusable", [](auto& c) { c.current_version = "dev"; }, 200, good.dump(),
       Errc::invalid_config, "not a semantic version"},
      {"untrusted certificate", nullptr, 200, good.dump(), Errc::network, "could not fetch"},
      {"connection refused", [&](auto& c) { c.endpoint = closed_url; }, 200, good.dump(),
       Errc::network, "connection failed"},
      {"manifest missing", nullptr, 404, "", Errc::http_status, "HTTP 404 Not Found"},
      {"server error", nullptr, 500, "oops", Errc::http_status, "HTTP 500 Internal Server Error"},
      {"redirect not followed", nullptr, 302, "", Errc::http_status, "HTTP 302 Found"},
      {"not JSON", nullptr, 200, "<html>", Errc::bad_manifest, "is not JSON"},
      {"not an object", nullptr, 200, "[1]", Errc::bad_manifest, "not a JSON object"},
      // A second "version" would otherwise win over the first.
      {"version named twice", nullptr, 200, "{\"version\":\"99.0.0\"," + good.dump().substr(1),
       Errc::bad_manifest, "is not JSON"},
      {"nested beyond the cap", nullptr, 200, std::string(100'000, '['), Errc::bad_manifest,
       "is not JSON"},
      {"no version", nullptr, 200, with([](auto& m) { m.erase("version"); }), Errc::bad_manifest,
       "no \"version\""},
      {"version not semantic", nullptr, 200, with([](auto& m) { m["version"] = "0.2"; }),
       Errc::bad_manifest, "not a semantic version"},
      {"notes not a text", nullptr, 200, with([](auto& m) { m["notes"] = 5; }), Errc::bad_manifest,
       "\"notes\""},
      {"no platforms", nullptr, 200, with([](auto& m) { m.erase("platforms"); }),
       Errc::bad_manifest, "\"platforms\""},
      {"newer, not for this platform", nullptr, 200, with([](auto& m) {
         // The right side copies the Linux entry into a new object before the assignment replaces
         // the old one, so the manifest stays well formed and lacks only this platform.
         m["platforms"] = {{"windows-x86_64", m["platforms"]["linux-x86_64"]}};
       }),
       Errc::no_platform, "without a download for linux-x86_64"},
      {"url not a text", nullptr, 200,
       with([](auto& m) { m["platforms"]["linux-x86_64"]["url"] = 1; }), Errc::bad_manifest,
       "\"url\""},
      {"manifest over its cap", [](auto& c) { c.max_manifest_bytes = 64; }, 200, good.dump(),
       Errc::too_large, "is larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row over the cap is sent in pieces without a length, so the excess over 64 bytes can be
    // noticed only by counting what arrives.
    serve(*server, manifest_path,
          {.status = c.status,
           .body = c.body,
           .chunked = std::string(c.name) == "manifest over its cap"});
    auto cfg = config();
    if (c.configure) c.configure(cfg);
    auto found = Updater(cfg, fetcher(std::string(c.name) != "untrusted certificate")).check();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code, c.expected) << found.error().message;
    EXPECT_NE(found.error().message.find(c.text), std::string::npos) << found.error().message;
  }
  ::close(closed);
}

// Covers both moments of refusal. A wrong key, a malformed signature or a trusted comment that
// does not fit is noticed from the signature text before any request; changed bytes can be noticed
// only after the download. The artifact_requested column tells which of the two a row expects.
TEST_F(UpdaterTest, InstallsOnlyWhatTheKeySigned) {
  const std::string artifact = make_artifact(300'000);
  std::string tampered = artifact;
  // Flips a single bit and keeps the length, so nothing but the signature can give the change
  // away.
  tampered[123'456] ^= 0x20;

  struct Case {
    const char* name;
    std::string served;     // body of the artifact URL
    std::string signature;  // the manifest's signature field
    std::string url;        // empty: the stand-in's artifact URL
    // The cap is inclusive: a body of exactly this many bytes installs, and with the cap one byte
    // lower it is too_large, whether or not the server announces a length.
    std::uint64_t cap;
    bool chunked;
    std::optional<Errc> expected;  // nullopt: installed
    bool artifact_requested;
  } cases[] = {
      {"signed", artifact, signature_of(artifact, *keys_a), "", default_max_artifact_bytes, false,
       std::nullopt, true},
      {"signed, sent without a length", artifact, signature_of(artifact, *keys_a), "",
       default_max_artifact_bytes, true, std::nullopt, true},
      {"signed in the legacy form", artifact, signature_of(artifact, *keys_a, true), "",
       default_max_artifact_bytes, false, std::nullopt, true},
      {"exactly at the cap", artifact, signature_of(artifact, *keys_a), "", artifact.size(), true,
       std::nullopt, true},
      {"tampered", tampered, signature_of(artifact, *keys_a), "", default_max_artifact_bytes, false,
       Errc::bad_signature, true},
      {"tampered, legacy signature", tampered, signature_of(artifact, *keys_a, true), "",
       default_max_artifact_bytes, false, Errc::bad_signature, true},
      {"signed with another key", artifact, signature_of(artifact, *keys_b), "",
       default_max_artifact_bytes, false, Errc::bad_signature, false},
      {"unsigned", artifact, "", "", default_max_artifact_bytes, false, Errc::bad_signature, false},
      {"signature not base64", artifact, "untrusted comment: x", "", default_max_artifact_bytes,
       false, Errc::bad_signature, false},
      {"signature not minisign", artifact, testkit::base64_encode("hello"), "",
       default_max_artifact_bytes, false, Errc::bad_signature, false},
      {"signature of another file", artifact, signature_of("another file", *keys_a), "",
       default_max_artifact_bytes, false, Errc::bad_signature, true},
      // A validly signed artifact relabelled: the trusted comment names what was signed.
      {"signed as an older version", artifact,
       signature_of(artifact, *keys_a, false, subject_comment("palvenor-0.2.0", "0.1.0")), "",
       default_max_artifact_bytes, false, Errc::bad_signature, false},
      {"signed as another platform's file", artifact,
       signature_of(artifact, *keys_a, false, subject_comment("palvenor-0.2.0-macos", "0.2.0")),
       "", default_max_artifact_bytes, false, Errc::bad_signature, false},
      {"signed naming no version", artifact,
       signature_of(artifact, *keys_a, false, "timestamp:1700000000\tfile:palvenor-0.2.0"), "",
       default_max_artifact_bytes, false, Errc::bad_signature, false},
      {"signed with minisign's own comment", artifact,
       signature_of(artifact, *keys_a, false, ""), "", default_max_artifact_bytes, false,
       Errc::bad_signature, false},
      {"a version field inside another field", artifact,
       signature_of(artifact, *keys_a, false,
                    "file:palvenor-0.2.0\tnote:version:0.2.0"),
       "", default_max_artifact_bytes, false, Errc::bad_signature, false},
      {"over the cap, announced", artifact, signature_of(artifact, *keys_a), "", artifact.size() - 1,
       false, Errc::too_large, true},
      {"over the cap, unannounced", artifact, signature_of(artifact, *keys_a), "",
       artifact.size() - 1, true, Errc::too_large, true},
      {"plain http URL", artifact, signature_of(artifact, *keys_a), "http://127.0.0.1:1/x",
       default_max_artifact_bytes, false, Errc::bad_manifest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have installed the artifact, so the old text is put back. Truncating an
    // existing file keeps its mode.
    std::ofstream(program, std::ios::binary | std::ios::trunc) << old_program;
    auto s = start_https(*certificate);  // fresh request counts
    ASSERT_TRUE(s);
    serve(*s, artifact_path, {.body = c.served, .chunked = c.chunked});

    // Built by hand instead of through check(), so that a bad URL or signature reaches
    // download_and_install() directly.
    Update update;
    update.version = "0.2.0";
    update.current_version = "0.1.1";
    update.target = "linux-x86_64";
    update.download_url = c.url.empty() ? s->url(artifact_path) : c.url;
    update.signature = c.signature;
    auto cfg = config();
    cfg.max_artifact_bytes = c.cap;
    auto result = Updater(cfg, fetcher()).download_and_install(update);

    if (c.expected) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, *c.expected) << result.error().message;
      EXPECT_EQ(read_file(program), old_program);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(read_file(program), artifact);
      EXPECT_EQ(mode_of(program), 0755u);
    }
    // The server is new for this row, so any hit comes from this download.
    EXPECT_EQ(hits(*s, artifact_path) > 0, c.artifact_requested);
    // Nothing staged is left beside the program, whichever way it ended.
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"palvenor"});
  }
}

// Events must come as one start, then progress, then one finish. The same artifact is sent with
// and without a length, since the announced length is passed to the callbacks and is empty in the
// second case.
TEST_F(UpdaterTest, ReportsDownloadProgress) {
  const std::string artifact = make_artifact(200'000);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without a length" : "with a length");
    serve_artifact(artifact, chunked);
    serve_manifest(manifest("0.2.0", server->url(artifact_path), signature_of(artifact, *keys_a)));
    const Update update = checked_update();

    std::vector<std::string> order;
    std::optional<std::uint64_t> started_length;
    std::uint64_t total = 0;
    std::vector<std::optional<std::uint64_t>> lengths;
    DownloadEvents events;
    events.on_started = [&](std::optional<std::uint64_t> length) {
      order.push_back("started");
      started_length = length;
    };
    events.on_progress = [&](std::size_t chunk, std::optional<std::uint64_t> length) {
      // Neighbouring progress events are folded into one entry, because the number of chunks
      // depends on how the network delivers them. A progress event after the finish would still
      // add an entry and fail the comparison.
      if (order.empty() || order.back() != "progress") order.push_back("progress");
      total += chunk;
      lengths.push_back(length);
    };
    events.on_finished = [&] { order.push_back("finished"); };

    auto staged = updater().download(update, events);
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    EXPECT_EQ(order, (std::vector<std::string>{"started", "progress", "finished"}));
    // The chunk sizes are increments, not running totals, so their sum must be the artifact's
    // size.
    EXPECT_EQ(total, artifact.size());
    EXPECT_EQ(staged->size(), artifact.size());
    const std::optional<std::uint64_t> expected_length =
        chunked ? std::nullopt : std::optional<std::uint64_t>(artifact.size());
    EXPECT_EQ(started_length, expected_length);
    for (const auto& l : lengths) EXPECT_EQ(l, expected_length);
  }
}

TEST_F(UpdaterTest, ReplacesTheProgramAtomically) {
  const std::string artifact = make_artifact(100'000);
  serve_artifact(artifact);
  serve_manifest(manifest("0.2.0", server->url(artifact_path), signature_of(artifact, *keys_a)));
  const Updater u = updater();
  const Update update = checked_update();

  // A staged download that is dropped leaves nothing and changes nothing.
  {
    auto staged = u.download(update);
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    // Staged in the program's own folder, because rename() works only within one file system.
    EXPECT_EQ(staged->path().parent_path(), folder);
    // Until it is installed, the file can be read and written by its owner alone and is not
    // executable.
    EXPECT_EQ(mode_of(staged->path()), 0600u);
    EXPECT_EQ(read_file(staged->path()), artifact);
    EXPECT_EQ(read_file(program), old_program);
  }
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"palvenor"});

  // The running program keeps its file: the new one takes the name, the old inode stays
  // whole for whoever has it open.
  std::ifstream running(program, std::ios::binary);
  struct stat before {};
  // The inode number is taken before the install, to tell a rename from a rewrite: writing into
  // the existing file would keep the number.
  ASSERT_EQ(::stat(program.c_str(), &before), 0);

  auto staged = u.download(update);
  ASSERT_TRUE(staged.ok()) << staged.error().message;
  // The staged file is moved into install(), which takes it over from this test.
  auto installed = u.install(std::move(staged).value());
  ASSERT_TRUE(installed.ok()) << installed.error().message;

  struct stat after {};
  ASSERT_EQ(::stat(program.c_str(), &after), 0);
  // The open stream keeps the old inode in use, so its number cannot be handed to the new file and
  // make the two look equal.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(program), artifact);
  EXPECT_EQ(mode_of(program), 0755u);
  std::ostringstream old_content;
  // This is the first read from the stream, made after the replacement, so the bytes come from the
  // old file itself and not from a buffer filled earlier.
  old_content << running.rdbuf();
  EXPECT_EQ(old_content.str(), old_program);
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"palvenor"});
}

// The download succeeds and only the last step fails. The error must be io, and both the target
// and the folder must be as they were before.
TEST_F(UpdaterTest, InstallFailureLeavesTheProgram) {
  const std::string artifact = make_artifact(10'000);
  serve_artifact(artifact);
  serve_manifest(manifest("0.2.0", server->url(artifact_path), signature_of(artifact, *keys_a)));
  const Update update = checked_update();

  auto staged = updater().download(update);
  ASSERT_TRUE(staged.ok()) << staged.error().message;
  // The program's name is taken by a folder: the rename must fail and leave it be.
  auto cfg = config();
  // The staged file was made under the normal configuration; only the updater that installs it
  // points at this name.
  cfg.executable = folder / "occupied";
  std::filesystem::create_directory(cfg.executable);
  // A file inside makes the folder non-empty and shows afterwards that its content was left alone.
  std::ofstream(cfg.executable / "keep") << "x";
  auto installed = updater(cfg).install(std::move(staged).value());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().code, Errc::io) << installed.error().message;
  EXPECT_EQ(read_file(cfg.executable / "keep"), "x");
  // The staged file is gone as well: a failed install must clean up what it was given.
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"occupied", "palvenor"}));
}

// The expected name is that of the test binary, so renaming the build target means changing it
// here too.
TEST(RunningExecutableTest, NamesThisTestProgram) {
  auto exe = running_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
  EXPECT_EQ(exe->filename(), "updater_tests");
}

}  // namespace
}  // namespace palv::updater
