#include "history/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/last_error.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "history/gzip_member.hpp"

namespace palv::history {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr int deflate_level = 6;
constexpr std::size_t file_buffer_bytes = 32 * 1024;
// The page's reply is reserved up front from gz_len, within the reply's cap.
constexpr std::uint64_t reserve_factor = 6;

constexpr unsigned char gzip_header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
// How every member begins (magic and deflate): where the reader takes up again after damage.
constexpr unsigned char member_start[3] = {0x1F, 0x8B, 8};

const char* const text_utf8 = "stream did not contain valid UTF-8";
const char* const text_event_too_large =
    "This chat's local history holds an event larger than 16 MiB, more than can be read here.";
const char* const text_reply_too_large =
    "This chat's local history is larger than 64 MiB, more than can be read here.";
const char* const text_not_regular = "This chat's local history is not a regular file, so it can't be read.";

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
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

using Bytes = std::span<const unsigned char>;

// Where a log's bytes come from, limited to its valid length.
class LogBytes {
 public:
  virtual ~LogBytes() = default;
  // The bytes from `offset` on, at least `want` of them unless fewer are left; empty at the end.
  virtual Result<Bytes, std::string> at(std::uint64_t offset, std::size_t want) = 0;
  // How many bytes there are to read.
  virtual std::uint64_t size() const = 0;
};

class MemoryBytes final : public LogBytes {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  Result<Bytes, std::string> at(std::uint64_t offset, std::size_t) override {
    if (offset >= bytes_.size()) return Bytes{};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data());
    return Bytes(data + offset, bytes_.size() - static_cast<std::size_t>(offset));
  }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// The first `length` bytes of an open file of `file_size` bytes, read through one buffer; a
// file that turns out shorter ends where it ends.
class FileBytes final : public LogBytes {
 public:
  FileBytes(int fd, std::uint64_t length, std::uint64_t file_size)
      : fd_(fd), length_(std::min(length, file_size)) {}
  std::uint64_t size() const override { return length_; }
  Result<Bytes, std::string> at(std::uint64_t offset, std::size_t want) override {
    if (offset >= length_ || offset >= end_) return Bytes{};
    if (offset >= start_ && offset - start_ < size_) {
      const auto skip = static_cast<std::size_t>(offset - start_);
      if (size_ - skip >= want || start_ + size_ == end_) return Bytes(buffer_.data() + skip, size_ - skip);
    }
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - offset, buffer_.size()));
    std::size_t got = 0;
    while (got < ask) {
      const ssize_t n = ::pread(fd_, buffer_.data() + got, ask - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err{file_error_text(last_error())};
      }
      if (n == 0) {
        end_ = offset + got;  // the file is shorter than gz_len
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    start_ = offset;
    size_ = got;
    return Bytes(buffer_.data(), got);
  }

 private:
  int fd_;
  std::uint64_t length_;
  std::uint64_t end_ = std::numeric_limits<std::uint64_t>::max();
  std::array<unsigned char, file_buffer_bytes> buffer_{};
  std::uint64_t start_ = 0;
  std::size_t size_ = 0;
};

// Where the lines of a log go. Each member's lines are taken as they decode and dropped again
// when the member turns out damaged, so that only whole members reach the result.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One line; an error text refuses it and ends the read.
  virtual const char* add(std::string_view line) = 0;
  virtual void begin_member() = 0;
  virtual void drop_member() = 0;
};

// Splits decoded bytes into lines, under the cap of one line.
class LineSplitter {
 public:
  explicit LineSplitter(LineSink& sink) : sink_(sink) {}

  // False stops the member: a refused line (refusal() says why) or one that is not UTF-8.
  bool take(const char* data, std::size_t size) {
    while (size > 0) {
      const void* nl = std::memchr(data, '\n', size);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
      if (partial_.size() + take > max_event_line_bytes) {
        refusal_ = text_event_too_large;
        return false;
      }
      if (!nl) {
        partial_.append(data, size);
        return true;
      }
      std::string_view line(data, take);
      if (!partial_.empty()) {
        keep_carried_part();
        partial_.append(data, take);
        line = partial_;
      }
      if (!emit(line)) return false;
      partial_.clear();
      data += take + 1;
      size -= take + 1;
    }
    return true;
  }

  // A line may go on into the next member; a member dropped takes its part of it along.
  void begin_member() {
    carried_ = partial_.size();
    carried_copy_.reset();
    sink_.begin_member();
  }
  void drop_member() {
    if (carried_copy_) {
      partial_ = std::move(*carried_copy_);
    } else {
      partial_.resize(carried_);
    }
    sink_.drop_member();
  }

  // The last line, which may lack its "\n". False when it could not be taken.
  bool finish() {
    if (partial_.empty()) return true;
    const bool taken = emit(partial_);
    partial_.clear();
    return taken;
  }

  const char* refusal() const { return refusal_; }

 private:
  // The part of a line carried over from earlier members is copied only when this member ends
  // that line, at most once per member: copying it at every member start would be quadratic in
  // a line spread over many small members.
  void keep_carried_part() {
    if (!carried_copy_ && carried_ > 0) carried_copy_.emplace(partial_, 0, carried_);
  }

  bool emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    refusal_ = sink_.add(line);
    return refusal_ == nullptr;
  }

  LineSink& sink_;
  std::string partial_;
  std::size_t carried_ = 0;                   // bytes of partial_ from before this member
  std::optional<std::string> carried_copy_;  // those bytes, once this member ended their line
  const char* refusal_ = nullptr;
};

// The offset of the first member start at or after `from`, or where the bytes end.
Result<std::uint64_t, std::string> next_member_start(LogBytes& log, std::uint64_t from) {
  std::uint64_t offset = from;
  for (;;) {
    auto window = log.at(offset, sizeof member_start);
    if (!window) return Err{std::move(window).error()};
    const Bytes bytes = window.value();
    if (bytes.size() < sizeof member_start) return offset + bytes.size();
    const std::size_t room = bytes.size() - sizeof member_start + 1;
    const void* hit = std::memchr(bytes.data(), member_start[0], room);
    if (!hit) {
      offset += room;
      continue;
    }
    const auto at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - bytes.data());
    if (std::memcmp(bytes.data() + at, member_start, sizeof member_start) == 0) return offset + at;
    offset += at + 1;
  }
}

// Reads the log's members one after another and hands the lines of each member that decodes
// in whole to `sink`. A damaged member is dropped and reading takes up again at the next
// member start after the damaged one's first byte. Errors: a read error, a refused line, or a
// log without a byte.
//
// Taking up again decodes bytes a second time; a hostile log of member starts nested in one
// another (each with a name field running to the end) would make that quadratic. The bytes
// given to the decoder are therefore held to twice the log's size: past that, the rest of the
// log counts as lost. An intact log is decoded exactly once.
Result<std::optional<LogDamage>, std::string> read_log(LogBytes& log, LineSink& sink) {
  GzipMemberDecoder member;
  LineSplitter lines(sink);
  const GzipMemberDecoder::Output output = [&lines](const char* data, std::size_t size) {
    return lines.take(data, size);
  };
  std::optional<LogDamage> damage;
  auto note_damage = [&damage](const char* why, std::uint64_t lost) {
    if (!damage) damage = LogDamage{0, why};
    damage->lost_bytes += lost;
  };
  const std::uint64_t decode_budget = 2 * log.size() + file_buffer_bytes;
  std::uint64_t decoded = 0;
  std::uint64_t start = 0;
  for (;;) {
    auto first = log.at(start, 1);
    if (!first) return Err{std::move(first).error()};
    if (first.value().empty()) break;
    member.reset();
    lines.begin_member();
    std::uint64_t offset = start;
    const char* failure = nullptr;
    for (;;) {
      auto window = log.at(offset, 1);
      if (!window) return Err{std::move(window).error()};
      if (window.value().empty()) {
        failure = member.error();  // the bytes end inside the member
        break;
      }
      std::size_t used = 0;
      const auto step = member.feed(window.value().data(), window.value().size(), used, output);
      offset += used;
      decoded += used;
      if (step == GzipMemberDecoder::Step::more) continue;
      if (step == GzipMemberDecoder::Step::stopped) {
        if (lines.refusal()) return Err{std::string(lines.refusal())};
        failure = text_utf8;
      } else if (step == GzipMemberDecoder::Step::damaged) {
        failure = member.error();
      }
      break;
    }
    if (!failure) {
      start = offset;
      continue;
    }
    lines.drop_member();
    if (decoded > decode_budget) {
      note_damage(failure, log.size() - start);
      break;
    }
    auto next = next_member_start(log, start + 1);
    if (!next) return Err{std::move(next).error()};
    note_damage(failure, next.value() - start);
    start = next.value();
  }
  if (start == 0) return Err{std::string(text_unexpected_eof)};
  if (!lines.finish()) {
    if (lines.refusal()) return Err{std::string(lines.refusal())};
    note_damage(text_utf8, 0);
  }
  return damage;
}

// The reply under construction: `prefix`, then the lines as a JSON array's elements.
class ReplyLines final : public LineSink {
 public:
  explicit ReplyLines(std::string& out) : out_(out) {}
  const char* add(std::string_view line) override {
    if (line.empty()) return nullptr;
    if (out_.size() + line.size() + 1 > max_history_reply_bytes) return text_reply_too_large;
    if (!first_) out_ += ',';
    first_ = false;
    out_.append(line);
    return nullptr;
  }
  void begin_member() override {
    mark_ = out_.size();
    mark_first_ = first_;
  }
  void drop_member() override {
    out_.resize(mark_);
    first_ = mark_first_;
  }

 private:
  std::string& out_;
  bool first_ = true;
  std::size_t mark_ = 0;
  bool mark_first_ = true;
};

class ListedLines final : public LineSink {
 public:
  explicit ListedLines(std::vector<std::string>& lines) : lines_(lines) {}
  const char* add(std::string_view line) override {
    if (bytes_ + line.size() > max_history_reply_bytes) return text_reply_too_large;
    bytes_ += line.size();
    lines_.emplace_back(line);
    return nullptr;
  }
  void begin_member() override {
    mark_ = lines_.size();
    mark_bytes_ = bytes_;
  }
  void drop_member() override {
    lines_.resize(mark_);
    bytes_ = mark_bytes_;
  }

 private:
  std::vector<std::string>& lines_;
  std::size_t bytes_ = 0;
  std::size_t mark_ = 0;
  std::size_t mark_bytes_ = 0;
};

// What the page shows about a log that was read around its damage.
std::string damage_sentence(const LogDamage& damage) {
  std::string text = "Part of this chat's local history is damaged";
  if (damage.lost_bytes > 0) {
    text += ": " + std::to_string(damage.lost_bytes) + (damage.lost_bytes == 1 ? " byte" : " bytes") +
            " could not be read";
  }
  text += " (" + damage.first_error + "), so the events stored there are missing.";
  return text;
}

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
  UniqueFd f;
  // O_NONBLOCK: a FIFO in the log's place would wait for a reader, for ever, with the history
  // writes' lock held. Only a regular file is appended to; on one the flag changes nothing.
  f.fd = ::open((session_dir / "events.jsonl.gz").c_str(),
                O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (f.fd < 0) return Err{last_error()};
  struct stat info {};
  if (::fstat(f.fd, &info) != 0) return Err{last_error()};
  if (!S_ISREG(info.st_mode)) return Err{std::make_error_code(std::errc::invalid_argument)};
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

Result<DecodedLog, std::string> decode_history_log(std::string_view bytes) {
  DecodedLog decoded;
  MemoryBytes log(bytes);
  ListedLines sink(decoded.lines);
  auto read = read_log(log, sink);
  if (!read) return Err{std::move(read).error()};
  decoded.damage = std::move(read).value();
  return decoded;
}

Result<StoredHistory, std::string> read_history_events(std::string_view host_id, std::string_view session_id) {
  const fs::path dir = history_session_dir(host_id, session_id);
  const auto state = load_history_state(dir);
  // A folder shared by two ids that sanitise alike belongs to the pair its state names.
  if (!state || state->host_id != host_id || state->session_id != session_id) return StoredHistory{"null", {}};
  try {
    // Without blocking (a FIFO there would hold a pool thread for ever), and only a regular
    // file: a device or a pipe has no end to stop at.
    auto file = open_regular_file(dir / "events.jsonl.gz");
    if (!file) {
      if (file.error().fault == FileReadFault::not_a_file) return Err{std::string(text_not_regular)};
      return Err{file_error_text(file.error().cause)};
    }
    struct stat info {};
    if (::fstat(file->fd(), &info) != 0) return Err{file_error_text(last_error())};
    FileBytes log(file->fd(), state->gz_len, static_cast<std::uint64_t>(info.st_size));
    std::string out;
    out.reserve(static_cast<std::size_t>(
        log.size() >= max_history_reply_bytes / reserve_factor ? max_history_reply_bytes : log.size() * reserve_factor));
    out += "{\"meta\":";
    out += dump_json(state->meta);
    out += ",\"events\":[";
    ReplyLines sink(out);
    auto read = read_log(log, sink);
    if (!read) return Err{std::move(read).error()};
    std::optional<LogDamage> damage = std::move(read).value();
    out += "],\"last_seq\":" + std::to_string(state->last_seq);
    out += ",\"synced_at_ms\":" + std::to_string(state->synced_at_ms);
    out += ",\"unlisted_ms\":" + (state->unlisted_ms ? std::to_string(*state->unlisted_ms) : std::string("null"));
    if (damage) out += ",\"damage\":" + dump_json(Json(damage_sentence(*damage)));
    out += '}';
    return StoredHistory{std::move(out), std::move(damage)};
  } catch (const std::bad_alloc&) {
    return Err{std::string("not enough memory to read the stored history of this chat")};
  }
}

}  // namespace palv::history
