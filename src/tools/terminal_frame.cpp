/*
 * Turns terminal frames into bytes and back without doing any I/O. A sender gets header and
 * payload in one string; a receiver has the five header bytes decoded first, which bounds what it
 * will allocate, and then has the complete frame sorted into a FrameMeaning. Numbers are
 * big-endian whatever the host's own order.
 */
#include "tools/terminal_frame.hpp"

#include <utility>

namespace palv::tools {
namespace {

// Reads through unsigned char because plain char may be signed, and a byte such as 0xff would then
// widen with its upper bits set.
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}
std::uint16_t be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

}  // namespace

Result<FrameHeader> decode_frame_header(std::span<const char, frame_header_bytes> header) {
  const std::uint32_t length = be32(header.data() + 1);
  if (length > max_frame_payload) return err(std::string(stream_corrupt_text));
  return FrameHeader{static_cast<std::uint8_t>(header[0]), length};
}

std::string encode_terminal_frame(std::uint8_t kind, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(frame_header_bytes + payload.size());
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload);
  return out;
}

std::string size_payload(std::uint16_t cols, std::uint16_t rows) {
  // High byte first: 80 columns and 24 rows become the bytes 00 50 00 18 in hexadecimal.
  return {static_cast<char>(cols >> 8), static_cast<char>(cols & 0xff), static_cast<char>(rows >> 8),
          static_cast<char>(rows & 0xff)};
}

FrameMeaning interpret_frame(TerminalFrame frame) {
  const std::string& p = frame.payload;
  switch (frame.kind) {
    case frame_data: return OutputBytes{std::move(frame.payload)};
    case frame_exit:
      if (p.size() == 4) return ExitCode{be32(p.data())};
      break;
    case frame_restore:
      if (p.size() == 4) return Restore{be16(p.data()), be16(p.data() + 2)};
      break;
    case frame_ready:
      if (p.empty()) return Ready{};
      break;
    default: break;
  }
  return Dropped{};
}

}  // namespace palv::tools
