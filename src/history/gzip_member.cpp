/*
 * Decodes one gzip member from bytes that may arrive in pieces of any size. feed looks at the
 * current stage and hands the bytes to take_header, inflate_some or take_trailer; each returns how
 * many it took, and an error recorded by one of them ends the loop as damaged. The stage, the
 * position in the current field and the running checksums stay in the object between calls, so a
 * member cut at any byte goes on where it stopped. reset has to come before the next member.
 */
#include "history/gzip_member.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace palv::history {

namespace {

constexpr std::size_t inflate_buffer_bytes = 32 * 1024;
constexpr std::size_t fixed_header_bytes = 10;
constexpr std::size_t trailer_bytes = 8;
constexpr unsigned char flag_hcrc = 0x02, flag_extra = 0x04, flag_name = 0x08, flag_comment = 0x10;
// A header with one of these bits set is refused. Bit 0x01 is in none of the flag constants, so it
// is accepted and changes nothing.
constexpr unsigned char reserved_flags = 0xE0;

const char* const text_invalid_header = "invalid gzip header";
const char* const text_corrupt_deflate = "corrupt deflate stream";
const char* const text_incomplete_deflate = "incomplete deflate stream";
const char* const text_checksum = "corrupt gzip stream does not have a matching checksum";

// Least significant byte first: 78 56 34 12 gives 0x12345678. Each byte is widened before its
// shift, because p[3] << 24 as a plain int could reach the sign bit.
std::uint32_t get_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t crc_of(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

}  // namespace

// All decoded bytes pass through this one buffer, so memory use does not grow with the size a
// member expands to.
struct GzipMemberDecoder::Inflater {
  z_stream z{};
  std::array<unsigned char, inflate_buffer_bytes> out{};
  Inflater() {
    // Raw deflate: the header and trailer are parsed here, byte for byte.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z); }
};

GzipMemberDecoder::GzipMemberDecoder() : inflater_(std::make_unique<Inflater>()) { reset(); }

// Defined here, where Inflater is complete: unique_ptr needs the full type to delete it.
GzipMemberDecoder::~GzipMemberDecoder() = default;

// inflateReset keeps zlib's allocations for the next member. field_bytes_ needs no clearing: with
// field_at_ at 0, its bytes are written before they are read.
void GzipMemberDecoder::reset() {
  inflateReset(&inflater_->z);
  stage_ = Stage::fixed;
  flags_ = 0;
  field_at_ = 0;
  extra_left_ = 0;
  header_crc_ = 0;
  crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  isize_ = 0;
  error_ = nullptr;
}

const char* GzipMemberDecoder::error() const {
  if (error_) return error_;
  return stage_ == Stage::body ? text_incomplete_deflate : text_unexpected_eof;
}

// The output gets decoded bytes before the trailer has been checked, so they count as verified
// only after Step::end. On damage, used includes the byte or piece that failed.
GzipMemberDecoder::Step GzipMemberDecoder::feed(const unsigned char* data, std::size_t size, std::size_t& used,
                                                const Output& output) {
  used = 0;
  while (used < size) {
    if (stage_ == Stage::body) {
      bool stopped = false;
      used += inflate_some(data + used, size - used, output, stopped);
      if (stopped) return Step::stopped;
    } else if (stage_ == Stage::trailer) {
      used += take_trailer(data + used, size - used);
      // Leaves used just past the eighth trailer byte, so the bytes of a following member are not
      // touched.
      if (!error_ && field_at_ == trailer_bytes) return Step::end;
    } else {
      used += take_header(data + used, size - used);
    }
    if (error_) return Step::damaged;
  }
  return Step::more;
}

// The optional fields follow the fixed part in this order, each only when its flag is set.
void GzipMemberDecoder::begin_next_field() {
  field_at_ = 0;
  // Each case tests for the field after it and otherwise falls through. Flags 0x0A (name and
  // header CRC) lead from fixed to name, header_crc and body; flags 0 fall straight to body.
  switch (stage_) {
    case Stage::fixed:
      if (flags_ & flag_extra) {
        stage_ = Stage::extra_length;
        return;
      }
      [[fallthrough]];
    case Stage::extra_length:
    case Stage::extra:
      if (flags_ & flag_name) {
        stage_ = Stage::name;
        return;
      }
      [[fallthrough]];
    case Stage::name:
      if (flags_ & flag_comment) {
        stage_ = Stage::comment;
        return;
      }
      [[fallthrough]];
    case Stage::comment:
      if (flags_ & flag_hcrc) {
        stage_ = Stage::header_crc;
        return;
      }
      [[fallthrough]];
    case Stage::header_crc:
    case Stage::body:
    case Stage::trailer:
      stage_ = Stage::body;
      return;
  }
}

void GzipMemberDecoder::take_header_byte(unsigned char byte) {
  field_bytes_[field_at_++] = byte;
  if (stage_ == Stage::fixed) {
    const bool bad = (field_at_ == 1 && byte != 0x1F) || (field_at_ == 2 && byte != 0x8B) ||
                     (field_at_ == 3 && byte != 8) || (field_at_ == 4 && (byte & reserved_flags) != 0);
    if (bad) {
      error_ = text_invalid_header;
    } else if (field_at_ == fixed_header_bytes) {
      flags_ = field_bytes_[3];
      if (flags_ & flag_hcrc) header_crc_ = crc_of(0, field_bytes_, fixed_header_bytes);
      begin_next_field();
    }
  } else if (stage_ == Stage::extra_length && field_at_ == 2) {
    // Low byte first: 05 01 gives 261. A length of 0 moves on at once, since no byte will come
    // that belongs to the field.
    extra_left_ = std::size_t(field_bytes_[0]) | std::size_t(field_bytes_[1]) << 8;
    stage_ = Stage::extra;
    if (extra_left_ == 0) begin_next_field();
  } else if (stage_ == Stage::header_crc && field_at_ == 2) {
    const std::uint32_t stored = std::uint32_t(field_bytes_[0]) | std::uint32_t(field_bytes_[1]) << 8;
    // The header stores only the low 16 bits of its CRC-32.
    if ((header_crc_ & 0xFFFF) != stored) {
      error_ = text_checksum;
    } else {
      begin_next_field();
    }
  }
}

std::size_t GzipMemberDecoder::take_header(const unsigned char* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size && !error_ && stage_ != Stage::body) {
    // Kept because the calls below may move stage_ on, while the checksum test further down must
    // go by the field these bytes belong to.
    const Stage stage = stage_;
    const unsigned char* at = data + used;
    std::size_t take = 1;
    if (stage == Stage::extra) {
      take = std::min(size - used, extra_left_);
      extra_left_ -= take;
      if (extra_left_ == 0) begin_next_field();
    } else if (stage == Stage::name || stage == Stage::comment) {
      // Zero-terminated texts: one memchr over what has arrived, never a rescan.
      const void* zero = std::memchr(at, 0, size - used);
      take = zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - at) + 1 : size - used;
      if (zero) begin_next_field();
    } else {
      take_header_byte(*at);
    }
    // The header CRC covers every header byte before its own two; the fixed part's bytes were
    // added when the flags became known.
    if ((flags_ & flag_hcrc) && stage != Stage::fixed && stage != Stage::header_crc) {
      header_crc_ = crc_of(header_crc_, at, take);
    }
    used += take;
  }
  return used;
}

std::size_t GzipMemberDecoder::inflate_some(const unsigned char* data, std::size_t size, const Output& output,
                                            bool& stopped) {
  z_stream& z = inflater_->z;
  z.next_in = const_cast<Bytef*>(data);
  // zlib counts input in uInt, so a larger size is offered in part and feed's loop brings the
  // rest.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
  const uInt offered = z.avail_in;
  // Runs until inflate leaves room in the buffer. Input that expands to 100,000 bytes takes four
  // rounds: three of 32,768 and one of 1,696.
  for (;;) {
    z.next_out = inflater_->out.data();
    z.avail_out = static_cast<uInt>(inflater_->out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = inflater_->out.size() - z.avail_out;
    if (produced > 0) {
      crc_ = crc_of(crc_, inflater_->out.data(), produced);
      // Wraps at 2^32 on purpose of the format: the trailer holds the length modulo 2^32.
      isize_ += static_cast<std::uint32_t>(produced);
      if (!output(reinterpret_cast<const char*>(inflater_->out.data()), produced)) {
        stopped = true;
        return offered - z.avail_in;
      }
    }
    if (rc == Z_STREAM_END) {
      stage_ = Stage::trailer;
      field_at_ = 0;
      return offered - z.avail_in;
    }
    // Z_BUF_ERROR only says that no progress was possible, as when the round before filled the
    // buffer exactly with the last output; later input can still continue the stream.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = text_corrupt_deflate;
      return offered - z.avail_in;
    }
    // Output space left over means inflate has taken all it can of this input.
    if (z.avail_out != 0) {
      if (z.avail_in != 0) error_ = text_corrupt_deflate;  // no progress: never loop
      return offered - z.avail_in;
    }
  }
}

std::size_t GzipMemberDecoder::take_trailer(const unsigned char* data, std::size_t size) {
  const std::size_t take = std::min(size, trailer_bytes - field_at_);
  std::memcpy(field_bytes_ + field_at_, data, take);
  field_at_ += take;
  // Compared only once all eight bytes are in, which may take several calls: the CRC is in the
  // first four, the length in the last four.
  if (field_at_ == trailer_bytes && (get_le32(field_bytes_) != crc_ || get_le32(field_bytes_ + 4) != isize_)) {
    error_ = text_checksum;
  }
  return take;
}

}  // namespace palv::history
