#pragma once
// A terminal stream: a gateway connection of its own that starts in the newline-delimited
// JSON protocol (an auth exchange for peer targets, then exactly one request and its reply)
// and then carries binary frames in both directions (terminal_frame.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "gateway/target.hpp"
#include "gateway/transport.hpp"
#include "tools/terminal_frame.hpp"

namespace palv::tools {

inline constexpr std::size_t stream_buffer_bytes = 8192;
// A reply line longer than this ends the call: the gateway's reply to one request is small.
inline constexpr std::size_t max_reply_line_bytes = 1'048'576;

inline constexpr std::string_view update_for_terminals_text =
    "Update the gateway on this machine to use persistent terminals, then reconnect.";

// The read half with its buffer: bytes that arrived behind the reply line stay here and are
// the first bytes of the frame stream. Progress lives in the object.
class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<gateway::ByteReader> reader);

  enum class LineEnd { line, eof, error };
  struct Line {
    LineEnd end = LineEnd::line;
    std::string text;  // the line without "\n", or the error's text
  };
  // One line up to "\n"; a line past `max` bytes is the error "line too long".
  asio::awaitable<Line> read_line(std::size_t max);
  // Exactly `out.size()` bytes; else the error's text, "early eof" at the end of the stream.
  asio::awaitable<Status> read_exact(std::span<char> out);

 private:
  asio::awaitable<Status> fill();
  std::unique_ptr<gateway::ByteReader> reader_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// A terminal's own connection once its one request has been answered. Dropping it closes the
// connection (and ends this machine's wsl.exe child).
struct PtyStream {
  std::unique_ptr<StreamReader> reader;
  std::unique_ptr<gateway::ByteWriter> writer;
  std::shared_ptr<void> keep_alive;  // the peer-to-peer connection, when there is one
  gateway::GatewayTarget target;
};

struct PtyOpened {
  PtyStream stream;
  nlohmann::json result;
};

// Dials `target` (this machine's gw from `local`, peers through `p2p`, as dial_gateway),
// authenticates peer targets, sends {"id":2,"method":...,"params":...} and reads its reply. No
// time limit of its own; abandoning it releases the connection.
asio::awaitable<Result<PtyOpened>> open_pty_stream(const gateway::GatewayTarget& target, std::string method,
                                                   nlohmann::json params, std::optional<WslGateway> local,
                                                   const gateway::P2pDialer& p2p);

// The line, "\n", a flush. Error: "connection lost: " and the writer's text.
asio::awaitable<Status> write_request_line(gateway::ByteWriter& writer, std::string_view line);
// The first line that is a JSON object whose id is the non-negative integer `id`; other lines
// are skipped. Errors: "the gateway closed the connection", "connection lost: ...".
asio::awaitable<Result<nlohmann::json>> read_reply_line(StreamReader& reader, std::uint64_t id);
// (code, message) of a reply's `error`; none when it has none. Code 0 unless an integer within
// int64; message "request failed" unless text.
std::optional<std::pair<std::int64_t, std::string>> parse_gw_error_reply(const nlohmann::json& reply);

// Writes one frame in one buffer and flushes. Error: the I/O error's text ("write zero" when
// the transport takes nothing).
asio::awaitable<Status> write_terminal_frame(gateway::ByteWriter& writer, std::uint8_t kind, std::string_view payload);
// Writes encoded frames as they are, then flushes; errors as write_terminal_frame.
asio::awaitable<Status> write_all_bytes(gateway::ByteWriter& writer, std::string_view bytes);
// Reads one frame; a length past max_frame_payload gives "the terminal stream is corrupt"
// without reading the payload; a read error "connection to the machine was lost (E)".
asio::awaitable<Result<TerminalFrame>> read_terminal_frame(StreamReader& reader);

}  // namespace palv::tools
