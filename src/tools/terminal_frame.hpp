#pragma once
// The binary frames of a terminal stream, as plain code: a kind byte, the payload length as a
// 32-bit big-endian number, the payload. The stream's reader and writer (terminal_stream.hpp)
// do the I/O around these steps.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"

namespace palv::tools {

// Frame kinds.
inline constexpr std::uint8_t frame_data = 0;     // input to, output from the terminal
inline constexpr std::uint8_t frame_resize = 1;   // to the gateway: u16 cols, u16 rows
inline constexpr std::uint8_t frame_exit = 2;     // from the gateway: u32 exit code
inline constexpr std::uint8_t frame_restore = 4;  // from the gateway: u16 cols, u16 rows
inline constexpr std::uint8_t frame_ready = 5;    // from the gateway: empty

inline constexpr std::size_t frame_header_bytes = 5;
// The largest payload a received frame may announce; also the largest this side writes in
// one input frame (bigger input is split).
inline constexpr std::size_t max_frame_payload = 1'048'576;

inline constexpr std::string_view stream_corrupt_text = "the terminal stream is corrupt";

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t length = 0;
};
// The kind and payload length of a frame's header. A length past max_frame_payload is the
// error stream_corrupt_text: the payload is then never read nor allocated.
Result<FrameHeader> decode_frame_header(std::span<const char, frame_header_bytes> header);

struct TerminalFrame {
  std::uint8_t kind = 0;
  std::string payload;
  friend bool operator==(const TerminalFrame&, const TerminalFrame&) = default;
};

// The 5 + n bytes of one frame, in one buffer.
std::string encode_terminal_frame(std::uint8_t kind, std::string_view payload);

// The big-endian (u16, u16) payload of a resize or restore.
std::string size_payload(std::uint16_t cols, std::uint16_t rows);

// What a received frame means; `Dropped` for a kind with no meaning here or a payload of the
// wrong length.
struct OutputBytes {
  std::string bytes;
};
struct ExitCode {
  std::uint32_t code;
};
struct Restore {
  std::uint16_t cols, rows;
};
struct Ready {};
struct Dropped {};
using FrameMeaning = std::variant<OutputBytes, ExitCode, Restore, Ready, Dropped>;
FrameMeaning interpret_frame(TerminalFrame frame);

}  // namespace palv::tools
