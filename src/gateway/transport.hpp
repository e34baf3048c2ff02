#pragma once
// The byte transport to one host's gateway and the dial that opens it. For this machine the
// dial starts `wsl.exe [-d D] -e <gw> pipe --data-dir <dir>` and uses the child's standard
// input and output; peer-to-peer targets go to a dialer that the relay layer supplies. The
// dial writes and reads nothing.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/wsl.hpp"
#include "gateway/activity.hpp"
#include "gateway/target.hpp"

namespace palv::gateway {

// The read half of a transport. One reader at a time; cancellable through the coroutine's
// cancellation slot. End of stream is asio::error::eof.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec) = 0;
};

// The write half. A write that accepts zero bytes is an error of the caller's to report.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec) = 0;
  virtual asio::awaitable<void> flush(std::error_code& ec) = 0;
  virtual void shutdown() = 0;
  // Writes what the transport takes at once without waiting (0 when it takes nothing now or
  // cannot tell), for writers that need no flush; errors are left to the next async write.
  virtual std::size_t try_write_now(asio::const_buffer buffer) {
    (void)buffer;
    return 0;
  }
  // Waits until the transport would take bytes, writing none (at once for a transport that
  // cannot tell); cancellable like a write.
  virtual asio::awaitable<void> wait_writable(std::error_code& ec) {
    ec.clear();
    co_return;
  }
};

struct GatewayTransport {
  std::shared_ptr<void> connection;  // the peer-to-peer connection; none through WSL
  GatewayTarget target;              // what was actually dialled (a fallback's own target)
  std::unique_ptr<ByteReader> reader;  // through WSL it owns the child: dropping it ends wsl.exe
  std::unique_ptr<ByteWriter> writer;  // through WSL: the child's standard input
};

// Opens a transport to a peer over the relay; its error text is passed on unchanged.
using P2pDialer = std::function<asio::awaitable<Result<GatewayTransport>>(const P2pTarget&)>;

// Dials `target` on the calling coroutine's executor: this machine's gw from `local`, the record
// as the caller read it for this attempt (none: provisioning has not set it up), peers through
// `p2p`. Errors are plain texts; the Local and Ssh failures start with "connect failed: ".
// Never logs.
asio::awaitable<Result<GatewayTransport>> dial_gateway(const GatewayTarget& target,
                                                       std::optional<WslGateway> local, const P2pDialer& p2p);

// Writes all of `bytes`, then "\n", then flushes. The error is the writer's text, or
// "write zero" when a write accepts nothing. Cancellation throws.
asio::awaitable<Status> write_frame(ByteWriter& writer, std::string_view bytes);
// Writes all of `bytes` (already ending in "\n"), then flushes; errors as write_frame.
asio::awaitable<Status> write_all(ByteWriter& writer, std::string_view bytes);

// The largest incoming line accepted; a longer one ends the connection with a read error
// instead of growing without bound.
inline constexpr std::size_t max_line_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t line_buffer_bytes = 256 * 1024;

// Lines from the gateway: split at "\n", one "\r" before it removed, a last unterminated line
// at end of stream returned as a line. Every read that delivers bytes is recorded in the
// host's activity record. Progress lives in the object, so an abandoned read_line loses
// nothing.
class LineReader {
 public:
  LineReader(std::unique_ptr<ByteReader> reader, std::shared_ptr<ActivityRecord> activity, const Clock& clock,
             std::size_t max_line = max_line_bytes);

  struct Line {
    enum class Kind { line, end, error } kind = Kind::line;
    std::string text;  // the line, or the error's text
  };
  asio::awaitable<Line> read_line();
  // Bytes read and not yet returned as lines: the next read_line may not need to wait.
  bool holds_bytes() const { return begin_ < end_ || !partial_.empty(); }

 private:
  std::unique_ptr<ByteReader> reader_;
  std::shared_ptr<ActivityRecord> activity_;
  const Clock& clock_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::string partial_;
  bool at_end_ = false;
};

}  // namespace palv::gateway
