/*
 * Opens the byte stream to a gateway and moves newline-ended text over it. A local dial spawns a
 * child and splits its two pipes between a writer and a reader, the reader also holding the child;
 * other targets are refused or handed to the peer dialer. Outgoing text is looped through
 * write_all until it is all accepted, while LineReader cuts incoming bytes into lines.
 * Cancellation leaves these loops as a thrown system_error, and other I/O failures come back as
 * values.
 */
#include "gateway/transport.hpp"

#include <signal.h>

#include <cstring>
#include <mutex>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/process.hpp"
#include "core/wsl.hpp"

namespace palv::gateway {
namespace {

// A write into a pipe whose reader has gone must come back as EPIPE, not end the process.
void ignore_sigpipe() {
  // The signal disposition belongs to the whole process, so setting it once is enough for later
  // dials.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

class WslReader final : public ByteReader {
 public:
  WslReader(asio::any_io_executor ex, palv::Child child)
      : child_(std::move(child)), out_(ex, child_.release_stdout()) {}
  ~WslReader() override {
    std::error_code ignored;
    out_.close(ignored);
    child_.kill();  // the child lives exactly as long as the read half
  }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec) override {
    co_return co_await out_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  // Must stay declared before out_: members are initialised in this order, and out_ takes its
  // descriptor from child_ after the parameter has been moved from.
  palv::Child child_;
  asio::posix::stream_descriptor out_;
};

class PipeWriter final : public ByteWriter {
 public:
  PipeWriter(asio::any_io_executor ex, int fd) : in_(ex, fd) {
    std::error_code ignored;
    // Without this mode the synchronous write_some in try_write_now would wait for room in a full
    // pipe.
    in_.non_blocking(true, ignored);
  }
  std::size_t try_write_now(asio::const_buffer buffer) override {
    std::error_code ec;
    const std::size_t n = in_.write_some(buffer, ec);
    // A full pipe and a real failure both give 0 here; a lasting failure shows up again in the
    // next async write.
    return ec ? 0 : n;
  }
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec) override {
    co_return co_await in_.async_write_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> wait_writable(std::error_code& ec) override {
    co_await in_.async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> flush(std::error_code& ec) override {
    ec.clear();  // pipe writes are unbuffered
    co_return;
  }
  void shutdown() override {
    std::error_code ignored;
    in_.close(ignored);
  }

 private:
  asio::posix::stream_descriptor in_;
};

constexpr std::string_view connect_failed = "connect failed: ";

}  // namespace

// The coroutine keeps references to target and p2p, so both must outlive the await.
asio::awaitable<Result<GatewayTransport>> dial_gateway(const GatewayTarget& target,
                                                       std::optional<WslGateway> local, const P2pDialer& p2p) {
  if (std::holds_alternative<LocalTarget>(target)) {
    ignore_sigpipe();
    if (!local) co_return err(std::string(connect_failed) + "the gateway inside WSL is not set up yet");
    palv::Command cmd = palv::wsl_command();
    cmd.args.insert(cmd.args.end(), {"-e", local->gw_path, "pipe", "--data-dir", local->data_dir});
    auto child = palv::spawn(cmd, palv::SpawnOptions{.in = palv::Stdio::pipe,
                                                       .out = palv::Stdio::pipe,
                                                       .err = palv::Stdio::null,
                                                       .kill_on_drop = true});
    if (!child) co_return err(std::string(connect_failed) + child.error());
    auto ex = co_await asio::this_coro::executor;
    // Taken out before the child is moved into the reader; from here PipeWriter owns and closes
    // this descriptor.
    const int in_fd = child->release_stdin();
    GatewayTransport t;
    t.target = LocalTarget{};
    t.writer = std::make_unique<PipeWriter>(ex, in_fd);
    t.reader = std::make_unique<WslReader>(ex, std::move(child).value());
    co_return t;
  }
  if (std::holds_alternative<SshTarget>(target)) {
    co_return err(std::string(connect_failed) +
                  "installing over ssh is not available on Windows \u2014 connect a machine with a pairing code");
  }
  const P2pTarget* peer = std::get_if<P2pTarget>(&target);
  if (!peer) {
    const auto& f = std::get<SshWithFallbackTarget>(target);
    if (f.fallback) {
      // Only one level is followed: a fallback that is itself an SSH entry with a fallback ends in
      // the error below.
      if (auto* p = std::get_if<P2pTarget>(f.fallback.get())) peer = p;
    }
    if (!peer) co_return err("the machine's fallback target is not a peer-to-peer target");
  }
  if (!p2p) co_return err("peer-to-peer connections are not available in this build");
  co_return co_await p2p(*peer);
}

asio::awaitable<Status> write_all(ByteWriter& writer, std::string_view bytes) {
  std::size_t written = 0;
  std::error_code ec;
  // Each write may take only a part: with 10 bytes and a writer that accepts 4, the next turn
  // offers the 6 from offset 4. Empty input goes straight to the flush.
  while (written < bytes.size()) {
    const std::size_t n = co_await writer.write_some(asio::buffer(bytes.data() + written, bytes.size() - written), ec);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return err(ec.message());
    // Zero bytes without an error would make this loop spin for ever.
    if (n == 0) co_return err("write zero");
    written += n;
  }
  co_await writer.flush(ec);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) co_return err(ec.message());
  co_return Status{};
}

// Text and newline are joined in one buffer so they are offered to the writer together. The buffer
// lives in this coroutine's frame, which lasts until write_all finishes.
asio::awaitable<Status> write_frame(ByteWriter& writer, std::string_view bytes) {
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line += '\n';
  co_return co_await write_all(writer, line);
}

LineReader::LineReader(std::unique_ptr<ByteReader> reader, std::shared_ptr<ActivityRecord> activity,
                       const Clock& clock, std::size_t max_line)
    : reader_(std::move(reader)), activity_(std::move(activity)), clock_(clock), max_line_(max_line),
      buffer_(line_buffer_bytes) {}

// Each turn first uses the unread bytes in [begin_, end_), then checks for the end, and only then
// reads. The buffer is therefore refilled only when it holds nothing unread, and state kept across
// the await sits in members, not locals.
asio::awaitable<LineReader::Line> LineReader::read_line() {
  for (;;) {
    if (begin_ < end_) {
      const char* first = buffer_.data() + begin_;
      const void* nl = std::memchr(first, '\n', end_ - begin_);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - first) : end_ - begin_;
      // Checked before appending, so partial_ never grows past the limit. With a limit of 5 and 3
      // bytes carried over, 3 more before the newline make 6 and fail. A trailing "\r" counts too.
      if (partial_.size() + take > max_line_) {
        // Nothing more is read from this stream: the connection ends on this error.
        partial_.clear();
        begin_ = end_ = 0;
        at_end_ = true;
        co_return Line{Line::Kind::error, "gateway line longer than " + std::to_string(max_line_) + " bytes"};
      }
      partial_.append(first, take);
      if (nl) {
        // Steps over the newline and leaves the rest for the next call: for "ab\ncd", begin_
        // becomes 3 and "cd" is still unread.
        begin_ += take + 1;
        Line line{Line::Kind::line, std::move(partial_)};
        partial_.clear();
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        co_return line;
      }
      // No newline was found, so the whole window now sits in partial_ and the buffer can be
      // overwritten.
      begin_ = end_ = 0;
    }
    if (at_end_) {
      // The unterminated last line is returned once; partial_ is then empty, so the following call
      // reports the end. A trailing "\r" is kept here.
      if (!partial_.empty()) {
        Line line{Line::Kind::line, std::move(partial_)};
        partial_.clear();
        co_return line;
      }
      co_return Line{Line::Kind::end, {}};
    }
    std::error_code ec;
    const std::size_t n = co_await reader_->read_some(asio::buffer(buffer_), ec);
    // Tested before ec, so bytes that arrive together with an error are still used.
    if (n > 0) {
      record_read(*activity_, clock_, buffer_.data(), n);
      begin_ = 0;
      end_ = n;
      continue;
    }
    // A read of nothing without an error also counts as the end; otherwise this loop could spin.
    if (ec == asio::error::eof || !ec) {
      at_end_ = true;
      continue;
    }
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    co_return Line{Line::Kind::error, ec.message()};
  }
}

}  // namespace palv::gateway
