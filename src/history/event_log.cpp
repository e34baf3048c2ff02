#include "history/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "core/json.hpp"
#include "core/text.hpp"

namespace palv::history {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr int deflate_level = 6;
constexpr std::size_t file_buffer_bytes = 32 * 1024;
constexpr std::size_t inflate_buffer_bytes = 32 * 1024;
// The page's reply is reserved up front from gz_len; a damaged or hostile gz_len must not turn
// into one huge allocation, so the reservation is capped (the text still grows past it).
constexpr std::uint64_t max_reserve_bytes = 64ull * 1024 * 1024;
constexpr std::uint64_t reserve_factor = 6;

constexpr unsigned char gzip_header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr unsigned char flag_hcrc = 0x02, flag_extra = 0x04, flag_name = 0x08, flag_comment = 0x10;

const char* const text_invalid_header = "invalid gzip header";
const char* const text_unexpected_eof = "unexpected end of file";
const char* const text_corrupt_deflate = "corrupt deflate stream";
const char* const text_incomplete_deflate = "incomplete deflate stream";
const char* const text_checksum = "corrupt gzip stream does not have a matching checksum";
const char* const text_utf8 = "stream did not contain valid UTF-8";

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() {
    // Raw deflate: the header and trailer are written here, byte for byte.
    ok = deflateInit2(&z, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

// Decodes consecutive gzip members fed in chunks, splitting the output into lines.
class MemberDecoder {
 public:
  explicit MemberDecoder(const std::function<void(std::string_view)>& line) : line_(line) {}

  Result<void, std::string> feed(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      switch (stage_) {
        case Stage::header: {
          const std::size_t used = take_header(data, size);
          if (error_) return Err{std::string(error_)};
          data += used;
          size -= used;
          break;
        }
        case Stage::body: {
          std::size_t used = 0;
          if (auto r = inflate_some(data, size, used); !r) return r;
          data += used;
          size -= used;
          break;
        }
        case Stage::trailer: {
          const std::size_t used = std::min(size, std::size_t{8} - trailer_.size());
          trailer_.append(reinterpret_cast<const char*>(data), used);
          data += used;
          size -= used;
          if (trailer_.size() == 8) {
            const auto* t = reinterpret_cast<const unsigned char*>(trailer_.data());
            if (get_le32(t) != crc_ || get_le32(t + 4) != isize_) return Err{std::string(text_checksum)};
            stage_ = Stage::header;
            header_.clear();
            trailer_.clear();
          }
          break;
        }
      }
    }
    return {};
  }

  Result<void, std::string> finish() {
    if (stage_ == Stage::body) return Err{std::string(text_incomplete_deflate)};
    if (stage_ == Stage::trailer || !header_.empty() || members_ == 0) return Err{std::string(text_unexpected_eof)};
    if (!partial_.empty()) {
      if (auto r = emit(partial_); !r) return r;
      partial_.clear();
    }
    return {};
  }

 private:
  enum class Stage { header, body, trailer };

  // Collects header bytes; switches to the body once the whole header is in. Returns how
  // many bytes it took; sets error_ on a header that is not gzip's.
  std::size_t take_header(const unsigned char* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
      header_ += static_cast<char>(data[used++]);
      const auto n = header_.size();
      const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
      if ((n == 1 && h[0] != 0x1F) || (n == 2 && h[1] != 0x8B) || (n == 3 && h[2] != 8) ||
          (n == 4 && (h[3] & 0xE0) != 0)) {
        error_ = text_invalid_header;
        return used;
      }
      if (header_complete()) {
        if ((h[3] & flag_hcrc) != 0) {
          const uLong crc = crc32(0, h, static_cast<uInt>(n - 2));
          if ((crc & 0xFFFF) != (std::uint32_t(h[n - 2]) | std::uint32_t(h[n - 1]) << 8)) {
            error_ = text_checksum;
            return used;
          }
        }
        start_body();
        return used;
      }
    }
    return used;
  }

  // Whether header_ holds a whole header, optional fields included.
  bool header_complete() const {
    const auto n = header_.size();
    if (n < 10) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
    const unsigned char flags = h[3];
    std::size_t at = 10;
    if (flags & flag_extra) {
      if (n < at + 2) return false;
      at += 2 + (std::size_t(h[at]) | std::size_t(h[at + 1]) << 8);
      if (n < at) return false;
    }
    for (unsigned char f : {flag_name, flag_comment}) {
      if (!(flags & f)) continue;
      const void* zero = n > at ? std::memchr(h + at, 0, n - at) : nullptr;
      if (!zero) return false;
      at = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - h) + 1;
    }
    if (flags & flag_hcrc) at += 2;
    return n == at;
  }

  void start_body() {
    stage_ = Stage::body;
    ++members_;
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    isize_ = 0;
    inflater_.emplace();
  }

  Result<void, std::string> inflate_some(const unsigned char* data, std::size_t size, std::size_t& used) {
    if (!inflater_->ok) return Err{std::string(text_corrupt_deflate)};
    z_stream& z = inflater_->z;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
    const uInt offered = z.avail_in;
    for (;;) {
      z.next_out = out_.data();
      z.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t produced = out_.size() - z.avail_out;
      if (produced > 0) {
        crc_ = static_cast<std::uint32_t>(crc32(crc_, out_.data(), static_cast<uInt>(produced)));
        isize_ += static_cast<std::uint32_t>(produced);
        if (auto r = split(reinterpret_cast<const char*>(out_.data()), produced); !r) return r;
      }
      if (rc == Z_STREAM_END) {
        used = offered - z.avail_in;
        stage_ = Stage::trailer;
        inflater_.reset();
        return {};
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Err{std::string(text_corrupt_deflate)};
      // Output space left over means inflate has taken all it can of this input.
      if (z.avail_out != 0) {
        used = offered - z.avail_in;
        if (used == 0) return Err{std::string(text_corrupt_deflate)};  // no progress: never loop
        return {};
      }
    }
  }

  Result<void, std::string> split(const char* data, std::size_t size) {
    while (size > 0) {
      const void* nl = std::memchr(data, '\n', size);
      if (!nl) {
        partial_.append(data, size);
        return {};
      }
      const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      std::string_view line;
      if (partial_.empty()) {
        line = std::string_view(data, take);
      } else {
        partial_.append(data, take);
        line = partial_;
      }
      if (auto r = emit(line); !r) return r;
      partial_.clear();
      data += take + 1;
      size -= take + 1;
    }
    return {};
  }

  Result<void, std::string> emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return Err{std::string(text_utf8)};
    line_(line);
    return {};
  }

  const std::function<void(std::string_view)>& line_;
  Stage stage_ = Stage::header;
  std::string header_;
  std::string trailer_;
  std::optional<Inflater> inflater_;
  std::array<unsigned char, inflate_buffer_bytes> out_{};
  std::uint32_t crc_ = 0;
  std::uint32_t isize_ = 0;
  std::size_t members_ = 0;
  std::string partial_;
  const char* error_ = nullptr;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::string encode_history_page(const std::vector<Json>& events) {
  std::string text;
  for (const Json& event : events) {
    text += dump_json(event);
    text += '\n';
  }
  std::string member(reinterpret_cast<const char*>(gzip_header), sizeof gzip_header);
  Deflater d;
  if (!d.ok) throw std::bad_alloc();
  d.z.next_in = reinterpret_cast<Bytef*>(text.data());
  d.z.avail_in = static_cast<uInt>(text.size());
  const std::size_t header_size = member.size();
  member.resize(header_size + deflateBound(&d.z, static_cast<uLong>(text.size())));
  d.z.next_out = reinterpret_cast<Bytef*>(member.data() + header_size);
  d.z.avail_out = static_cast<uInt>(member.size() - header_size);
  if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) throw std::bad_alloc();
  member.resize(header_size + d.z.total_out);
  put_le32(member, static_cast<std::uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()))));
  put_le32(member, static_cast<std::uint32_t>(text.size()));
  return member;
}

Result<void, std::error_code> append_history_page(const fs::path& session_dir, State& state,
                                                  const std::vector<Json>& events) {
  const std::string member = encode_history_page(events);
  Fd f;
  f.fd = ::open((session_dir / "events.jsonl.gz").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f.fd < 0) return Err{last_error()};
  if (state.gz_len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Err{std::make_error_code(std::errc::file_too_large)};
  }
  if (::ftruncate(f.fd, static_cast<off_t>(state.gz_len)) != 0) return Err{last_error()};
  if (::lseek(f.fd, 0, SEEK_END) < 0) return Err{last_error()};
  std::size_t written = 0;
  while (written < member.size()) {
    const ssize_t n = ::write(f.fd, member.data() + written, member.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fdatasync(f.fd) != 0) return Err{last_error()};
  state.gz_len += member.size();
  return {};
}

Result<void, std::string> decode_history_log(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  MemberDecoder decoder(line);
  if (auto r = decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()); !r) return r;
  return decoder.finish();
}

Result<std::string, std::string> read_history_events(std::string_view host_id, std::string_view session_id) {
  const fs::path dir = history_session_dir(host_id, session_id);
  const auto state = load_history_state(dir);
  // A folder shared by two ids that sanitise alike belongs to the pair its state names.
  if (!state || state->host_id != host_id || state->session_id != session_id) return std::string("null");
  try {
    Fd f;
    f.fd = ::open((dir / "events.jsonl.gz").c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return Err{file_error_text(last_error())};
    std::string out;
    const std::uint64_t want = state->gz_len > max_reserve_bytes / reserve_factor ? max_reserve_bytes
                                                                                   : state->gz_len * reserve_factor;
    out.reserve(static_cast<std::size_t>(want));
    out += "{\"meta\":";
    out += dump_json(state->meta);
    out += ",\"events\":[";
    bool first = true;
    const std::function<void(std::string_view)> line = [&](std::string_view l) {
      if (l.empty()) return;
      if (!first) out += ',';
      first = false;
      out.append(l);
    };
    MemberDecoder decoder(line);
    std::array<unsigned char, file_buffer_bytes> buffer{};
    std::uint64_t left = state->gz_len;
    while (left > 0) {
      const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      const ssize_t n = ::read(f.fd, buffer.data(), ask);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err{file_error_text(last_error())};
      }
      if (n == 0) break;  // the file is shorter than gz_len: finish() names where it ended
      left -= static_cast<std::uint64_t>(n);
      if (auto r = decoder.feed(buffer.data(), static_cast<std::size_t>(n)); !r) return Err{std::move(r).error()};
    }
    if (auto r = decoder.finish(); !r) return Err{std::move(r).error()};
    out += "],\"last_seq\":" + std::to_string(state->last_seq);
    out += ",\"synced_at_ms\":" + std::to_string(state->synced_at_ms);
    out += ",\"unlisted_ms\":" + (state->unlisted_ms ? std::to_string(*state->unlisted_ms) : std::string("null"));
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    return Err{std::string("not enough memory to read the stored history of this chat")};
  }
}

}  // namespace palv::history
