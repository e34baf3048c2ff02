// A terminal stream's frames as the reader takes them from the gateway: each header either
// announces a payload within the cap or is the stream-corrupt error; each whole frame encodes
// back to exactly the bytes it came from; a frame's meaning carries exactly its payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "tools/terminal_frame.hpp"

namespace {

using namespace palv::tools;

std::string be32_text(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>(n & 0xff)};
}

void check_meaning(const TerminalFrame& frame) {
  const FrameMeaning meaning = interpret_frame(frame);
  if (const auto* out = std::get_if<OutputBytes>(&meaning)) {
    FUZZ_CHECK(frame.kind == frame_data && out->bytes == frame.payload);
  } else if (const auto* exit = std::get_if<ExitCode>(&meaning)) {
    FUZZ_CHECK(frame.kind == frame_exit && be32_text(exit->code) == frame.payload);
  } else if (const auto* restore = std::get_if<Restore>(&meaning)) {
    FUZZ_CHECK(frame.kind == frame_restore && size_payload(restore->cols, restore->rows) == frame.payload);
  } else if (std::holds_alternative<Ready>(meaning)) {
    FUZZ_CHECK(frame.kind == frame_ready && frame.payload.empty());
  } else {
    // Dropped: a kind without meaning, or a known kind with a payload of the wrong length.
    FUZZ_CHECK(frame.kind != frame_data);
    FUZZ_CHECK(frame.kind != frame_exit || frame.payload.size() != 4);
    FUZZ_CHECK(frame.kind != frame_restore || frame.payload.size() != 4);
    FUZZ_CHECK(frame.kind != frame_ready || !frame.payload.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (rest.size() >= frame_header_bytes) {
    const std::span<const char, frame_header_bytes> header(rest.data(), frame_header_bytes);
    const auto* u = reinterpret_cast<const unsigned char*>(rest.data());
    const std::uint64_t announced =
        (std::uint64_t{u[1]} << 24) | (std::uint64_t{u[2]} << 16) | (std::uint64_t{u[3]} << 8) | u[4];
    auto head = decode_frame_header(header);
    if (!head) {
      FUZZ_CHECK(head.error() == stream_corrupt_text);
      FUZZ_CHECK(announced > max_frame_payload);
      break;
    }
    FUZZ_CHECK(head.value().kind == u[0]);
    FUZZ_CHECK(head.value().length == announced && head.value().length <= max_frame_payload);
    const std::size_t whole = frame_header_bytes + head.value().length;
    if (rest.size() < whole) break;  // the reader waits for the rest, or ends at an early end of stream
    const TerminalFrame frame{head.value().kind, std::string(rest.substr(frame_header_bytes, head.value().length))};
    FUZZ_CHECK(encode_terminal_frame(frame.kind, frame.payload) == rest.substr(0, whole));
    check_meaning(frame);
    rest.remove_prefix(whole);
  }
  return 0;
}
