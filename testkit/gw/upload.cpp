// Receiving a gw through the gateway: `gateway.upload_begin` announces the gzip size, the
// SHA-256 of the unpacked program and its version; `gateway.upload_chunk` takes the gzip
// bytes in order (base64, each at the offset that follows the last); `gateway.install_upload`
// checks size and digest, keeps the program in the data directory and reports the update.
#include "gw/methods.hpp"

#include "core/base64.hpp"
#include "core/sha256.hpp"

#include <zlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>

namespace palv::testkit::gw {

namespace {

constexpr std::uint64_t max_upload_bytes = 256u << 20;
// Limited apart from the upload size, because a small gzip stream can unpack to a very large
// program.
constexpr std::size_t max_unpacked_bytes = 512u << 20;

// `size` is what the client announced and `gz` what has arrived. The length of `gz` doubles as the
// offset at which the next chunk must start.
struct Upload {
  std::string sha256;
  std::string version;
  std::uint64_t size = 0;
  std::string gz;
};

// Uploads are held in memory between calls, under the id given out by upload_begin, until
// install_upload erases them.
std::map<std::string, Upload>& uploads() {
  static std::map<std::string, Upload> all;
  return all;
}

// Capitals are refused because install_upload compares digests as plain strings.
bool lowercase_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The reference stays good while other uploads are added to the std::map, but not after this one
// is erased.
Upload& find_upload(const json& params) {
  const std::string id = text_member(params, "upload_id");
  auto it = uploads().find(id);
  if (it == uploads().end()) throw failure(code_not_found, "no such upload: " + id);
  return it->second;
}

// One gzip member, unpacked; none when it is not one or unpacks past the cap.
std::optional<std::string> gunzip(const std::string& gz) {
  z_stream z{};
  // Adding 16 to the window bits tells zlib to accept a gzip header and no other format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  // The cast loses nothing, since upload_chunk keeps the data within the announced size, which is
  // at most 256 MiB.
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // Whatever part of the buffer was filled is kept, also in the last round, where the stream
    // ends.
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > max_unpacked_bytes || (rc == Z_BUF_ERROR && z.avail_in == 0)) break;
  }
  // A stream that was cut short never reaches Z_STREAM_END, and bytes left over after the end,
  // such as a second gzip member, are refused as well.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  // Comes before both returns, so zlib's memory is released on failure too.
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// The next dotted part of `s` from `i` as a number (digits only); moves `i` past it.
unsigned long next_part(const std::string& s, std::size_t& i) {
  unsigned long value = 0;
  for (; i < s.size() && s[i] != '.'; ++i) {
    // Characters other than digits are skipped, not treated as an end: "3-rc1" reads as 31.
    if (s[i] >= '0' && s[i] <= '9') value = value * 10 + static_cast<unsigned long>(s[i] - '0');
  }
  // Steps over the dot. After the last part `i` ends up one past the size, which the `<` tests in
  // both functions handle.
  ++i;
  return value;
}

// Dotted numbers compared part by part.
int compare_versions(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // A version that has run out of parts yields 0, so "1.2" equals "1.2.0". Parts compare as
    // numbers, which puts "1.10" after "1.9".
    const unsigned long x = next_part(a, i), y = next_part(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

namespace system_methods {

asio::awaitable<json> upload_begin(Call& call) {
  Upload upload;
  upload.sha256 = text_member(call.params, "sha256");
  upload.version = text_member(call.params, "version");
  upload.size = call.params["size"].get<std::uint64_t>();
  // All checks come before the id is made, so a refused announcement leaves nothing behind.
  if (!lowercase_hex64(upload.sha256)) throw invalid_params("`sha256` must be 64 lowercase hexadecimal digits");
  if (upload.version.empty()) throw invalid_params("`version` must not be empty");
  if (upload.size == 0 || upload.size > max_upload_bytes) {
    throw failure(code_failed, "an upload of " + std::to_string(upload.size) + " bytes is not taken");
  }
  const std::string id = call.gw.new_id("upload");
  uploads()[id] = std::move(upload);
  co_return json{{"upload_id", id}};
}

asio::awaitable<json> upload_chunk(Call& call) {
  Upload& upload = find_upload(call.params);
  const std::uint64_t offset = call.params["offset"].get<std::uint64_t>();
  // Chunks must arrive in order and without gaps. A repeated chunk is refused too, and the message
  // names the offset from which the client can go on.
  if (offset != upload.gz.size()) {
    throw failure(code_failed, "chunk at offset " + std::to_string(offset) + "; expected " +
                                   std::to_string(upload.gz.size()));
  }
  auto bytes = base64_decode(text_member(call.params, "data"), base64_standard);
  if (!bytes) throw invalid_params("`data` must be standard padded base64");
  // Checked before appending, so a refused chunk leaves the upload as it was. With 100 bytes
  // announced and 90 received, a chunk of 20 fails.
  if (upload.gz.size() + bytes.value().size() > upload.size) {
    throw failure(code_failed, "the chunk runs past the announced size of " + std::to_string(upload.size));
  }
  upload.gz.append(bytes.value().begin(), bytes.value().end());
  co_return json{{"received", upload.gz.size()}};
}

asio::awaitable<json> install_upload(Call& call) {
  const std::string id = text_member(call.params, "upload_id");
  Upload& upload = find_upload(call.params);
  // An incomplete upload is kept, so the client can send the rest and call again. The failures
  // after this point erase it, and the client must begin anew.
  if (upload.gz.size() != upload.size) {
    throw failure(code_failed, "the upload is incomplete: " + std::to_string(upload.gz.size()) + " of " +
                                   std::to_string(upload.size) + " bytes");
  }
  std::optional<std::string> program = gunzip(upload.gz);
  if (!program) {
    uploads().erase(id);
    throw failure(code_failed, "the upload is not one gzip stream");
  }
  // The digest covers the unpacked program, so it can only be checked after gunzip.
  if (sha256_hex(*program) != upload.sha256) {
    uploads().erase(id);
    throw failure(code_failed, "the upload is damaged: its digest does not match");
  }
  // Copied, because `upload` refers into the map and is gone after the erase calls below, while
  // the replies still need the version.
  const std::string version = upload.version;
  const std::string& running = call.gw.link().version();
  const int order = compare_versions(version, running);
  if (order == 0) {
    uploads().erase(id);
    co_return json{{"state", "current"}, {"version", version}};
  }
  // An older version needs `allow_downgrade`; when it is absent, the answer is no.
  if (order < 0 && !call.params.value("allow_downgrade", false)) {
    uploads().erase(id);
    throw failure(code_failed, "refusing to go back from " + running + " to " + version);
  }
  const std::string folder = call.gw.data_dir() + "/uploads";
  ::mkdir(folder.c_str(), 0700);
  const std::string path = folder + "/gw-" + version;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(program->data(), 1, program->size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), 0755);
  }
  log_line(call.gw.data_dir(), "installing uploaded gw " + version + " from " + path);
  uploads().erase(id);
  co_return json{{"state", "started"}, {"version", version}};
}

}  // namespace system_methods

}  // namespace palv::testkit::gw
