#pragma once
// One gzip member (RFC 1952) decoded as its bytes arrive. The header is taken field by field
// with its state kept between calls, so a name, comment or extra field that never ends costs
// one pass over its bytes and holds none of them; the deflate data is inflated through a fixed
// buffer; the trailer's CRC-32 and length are checked against the data.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace palv::history {

// The error text of a stream that stops before its data does.
inline constexpr const char* text_unexpected_eof = "unexpected end of file";

class GzipMemberDecoder {
 public:
  enum class Step {
    more,     // every byte offered was taken; the member goes on
    end,      // the trailer matched; bytes after `used` lie after the member
    damaged,  // the bytes are not a valid member: error() says why
    stopped,  // `output` asked to stop
  };
  // Receives the member's decoded bytes in pieces; false stops the decoding.
  using Output = std::function<bool(const char* data, std::size_t size)>;

  GzipMemberDecoder();
  ~GzipMemberDecoder();
  GzipMemberDecoder(const GzipMemberDecoder&) = delete;
  GzipMemberDecoder& operator=(const GzipMemberDecoder&) = delete;

  // Starts over with a new member.
  void reset();
  // Takes the next bytes of the member; `used` tells how many it consumed.
  Step feed(const unsigned char* data, std::size_t size, std::size_t& used, const Output& output);
  // Why the member is damaged: after Step::damaged, or when the bytes ran out before its end
  // (the text then names the part of the member where they ended).
  const char* error() const;

 private:
  enum class Stage { fixed, extra_length, extra, name, comment, header_crc, body, trailer };
  struct Inflater;

  std::size_t take_header(const unsigned char* data, std::size_t size);
  void take_header_byte(unsigned char byte);
  void begin_next_field();
  std::size_t inflate_some(const unsigned char* data, std::size_t size, const Output& output, bool& stopped);
  std::size_t take_trailer(const unsigned char* data, std::size_t size);

  std::unique_ptr<Inflater> inflater_;
  Stage stage_ = Stage::fixed;
  unsigned char flags_ = 0;
  std::size_t field_at_ = 0;   // bytes of the current fixed-size part taken so far
  std::size_t extra_left_ = 0;  // bytes of the extra field still to skip
  unsigned char field_bytes_[10] = {};
  std::uint32_t header_crc_ = 0;
  std::uint32_t crc_ = 0;
  std::uint32_t isize_ = 0;
  const char* error_ = nullptr;
};

}  // namespace palv::history
