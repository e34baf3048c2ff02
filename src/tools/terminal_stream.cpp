/*
 * Carries one terminal over its own gateway connection, from text lines to binary frames.
 * open_pty_stream dials, signs in to a peer if needed, sends the one request and hands back the
 * stream with the reply's result; after that write_terminal_frame and read_terminal_frame take
 * over. The change of protocol happens inside StreamReader, whose buffer serves both read_line and
 * read_exact, so the same reader object has to be kept from the first reply to the last frame.
 * Failures come back as error texts.
 */
#include "tools/terminal_stream.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "gateway/frames.hpp"

namespace palv::tools {
namespace {

using Json = nlohmann::json;

// Gives the end of the stream the same words fill uses for a read of zero bytes, so both ways of
// reporting it look alike to the caller.
std::string io_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

}  // namespace

// Sends whatever part the transport accepts and goes on with the rest. The view is not copied, so
// its bytes must stay alive until the coroutine has finished.
asio::awaitable<Status> write_all_bytes(gateway::ByteWriter& writer, std::string_view bytes) {
  while (!bytes.empty()) {
    std::error_code ec;
    const std::size_t n = co_await writer.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) co_return err(ec.message());
    if (n == 0) co_return err("write zero");
    bytes.remove_prefix(n);
  }
  std::error_code ec;
  co_await writer.flush(ec);
  if (ec) co_return err(ec.message());
  co_return Status{};
}

namespace {

constexpr JsonReadOptions reply_options{.max_depth = 128};

}  // namespace

StreamReader::StreamReader(std::unique_ptr<gateway::ByteReader> reader)
    : reader_(std::move(reader)), buffer_(stream_buffer_bytes) {}

// Overwrites the buffer from its start, so it may be called only once the unread range from begin_
// to end_ is empty. A failed read leaves that range empty.
asio::awaitable<Status> StreamReader::fill() {
  std::error_code ec;
  const std::size_t n = co_await reader_->read_some(asio::buffer(buffer_), ec);
  if (ec) co_return err(io_text(ec));
  if (n == 0) co_return err("early eof");
  begin_ = 0;
  end_ = n;
  co_return Status{};
}

asio::awaitable<StreamReader::Line> StreamReader::read_line(std::size_t max) {
  std::string line;
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const char* stop = buffer_.data() + end_;
    const char* nl = std::find(start, stop, '\n');
    line.append(start, nl);
    // Checked after each append, so the line can exceed max by up to one buffer before it is
    // refused. The last chunk is not marked as consumed, so reading cannot resume at the next
    // line.
    if (line.size() > max) co_return Line{LineEnd::error, "line too long"};
    if (nl != stop) {
      // Steps over the line feed only; what follows it, possibly the first frames, waits for the
      // next call.
      begin_ = static_cast<std::size_t>(nl - buffer_.data()) + 1;
      co_return Line{LineEnd::line, std::move(line)};
    }
    // Marked empty before the read, so that an error or the end of the stream does not leave bytes
    // behind that were already added to the line.
    begin_ = end_ = 0;
    std::error_code ec;
    const std::size_t n = co_await reader_->read_some(asio::buffer(buffer_), ec);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      // A last line the stream ended without a line feed is still a line.
      if (!line.empty()) co_return Line{LineEnd::line, std::move(line)};
      co_return Line{LineEnd::eof, {}};
    }
    if (ec) co_return Line{LineEnd::error, ec.message()};
    end_ = n;
  }
}

asio::awaitable<Status> StreamReader::read_exact(std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (begin_ == end_) {
      Status filled = co_await fill();
      if (!filled) co_return filled;
    }
    // Takes the smaller of what is buffered and what is missing: with 3 bytes buffered and 5
    // wanted it copies 3, fills, then copies 2 and leaves the rest buffered.
    const std::size_t take = std::min(end_ - begin_, out.size() - got);
    std::memcpy(out.data() + got, buffer_.data() + begin_, take);
    begin_ += take;
    got += take;
  }
  co_return Status{};
}

asio::awaitable<Status> write_request_line(gateway::ByteWriter& writer, std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  Status written = co_await write_all_bytes(writer, bytes);
  if (!written) co_return err("connection lost: " + written.error());
  co_return Status{};
}

asio::awaitable<Result<Json>> read_reply_line(StreamReader& reader, std::uint64_t id) {
  for (;;) {
    StreamReader::Line line = co_await reader.read_line(max_reply_line_bytes);
    if (line.end == StreamReader::LineEnd::eof) co_return err("the gateway closed the connection");
    if (line.end == StreamReader::LineEnd::error) co_return err("connection lost: " + line.text);
    if (!is_valid_utf8(line.text)) co_return err("connection lost: stream did not contain valid UTF-8");
    auto parsed = parse_json(trim_white_space(line.text), reply_options);
    if (!parsed || !parsed.value().is_object()) continue;
    if (gateway::frame_id(parsed.value()) != id) continue;
    co_return std::move(parsed).value();
  }
}

std::optional<std::pair<std::int64_t, std::string>> parse_gw_error_reply(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("error");
  if (it == reply.end()) return std::nullopt;
  std::pair<std::int64_t, std::string> out{0, "request failed"};
  if (it->is_object()) {
    if (auto code = it->find("code"); code != it->end()) {
      // Tested before is_number_integer, which is true for unsigned numbers too. A value above
      // INT64_MAX leaves the code at 0 instead of wrapping to a negative one.
      if (code->is_number_unsigned()) {
        if (code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
          out.first = static_cast<std::int64_t>(code->get<std::uint64_t>());
        }
      } else if (code->is_number_integer()) {
        out.first = code->get<std::int64_t>();
      }
    }
    if (auto message = it->find("message"); message != it->end() && message->is_string()) {
      out.second = message->get<std::string>();
    }
  }
  return out;
}

asio::awaitable<Result<PtyOpened>> open_pty_stream(const gateway::GatewayTarget& target, std::string method,
                                                   Json params, std::optional<WslGateway> local,
                                                   const gateway::P2pDialer& p2p) {
  auto dialled = co_await gateway::dial_gateway(target, std::move(local), p2p);
  if (!dialled) co_return err(dialled.error());
  gateway::GatewayTransport transport = std::move(dialled).value();
  PtyStream stream{std::make_unique<StreamReader>(std::move(transport.reader)), std::move(transport.writer),
                   std::move(transport.connection), std::move(transport.target)};

  // What was dialled decides: a machine reached through its fallback is a peer as well.
  if (const auto* peer = std::get_if<gateway::P2pTarget>(&stream.target)) {
    // The sign-in uses id 1 and the request id 2, so read_reply_line cannot take a late line for
    // one as the answer to the other.
    const std::string auth = gateway::to_compact(gateway::auth_frame(1, peer->token));
    Status sent = co_await write_request_line(*stream.writer, auth);
    if (!sent) co_return err(sent.error());
    auto reply = co_await read_reply_line(*stream.reader, 1);
    if (!reply) co_return err(reply.error());
    if (auto e = reply.value().find("error"); e != reply.value().end()) {
      co_return err(gateway::auth_error_text(*e, !peer->token.has_value()).first);
    }
  }

  std::string request = gateway::request_frame_line(2, method, params);
  request.pop_back();  // write_request_line adds the line feed
  Status sent = co_await write_request_line(*stream.writer, request);
  if (!sent) co_return err(sent.error());
  auto reply = co_await read_reply_line(*stream.reader, 2);
  if (!reply) co_return err(reply.error());
  if (auto failure = parse_gw_error_reply(reply.value())) {
    if (failure->first == gateway::code_method_not_found) co_return err(std::string(update_for_terminals_text));
    co_return err(std::move(failure->second));
  }
  // A reply with neither error nor result still counts as success, with null as its result, so the
  // caller must check the type.
  Json result = reply.value().contains("result") ? std::move(reply.value()["result"]) : Json(nullptr);
  co_return PtyOpened{std::move(stream), std::move(result)};
}

asio::awaitable<Status> write_terminal_frame(gateway::ByteWriter& writer, std::uint8_t kind, std::string_view payload) {
  const std::string frame = encode_terminal_frame(kind, payload);
  co_return co_await write_all_bytes(writer, frame);
}

asio::awaitable<Result<TerminalFrame>> read_terminal_frame(StreamReader& reader) {
  char header[frame_header_bytes];
  Status got = co_await reader.read_exact(header);
  if (!got) co_return err("connection to the machine was lost (" + got.error() + ")");
  Result<FrameHeader> head = decode_frame_header(header);
  if (!head) co_return err(std::move(head).error());
  // The length has passed the cap by now, so a header can make this allocate at most 1 MiB of
  // payload.
  TerminalFrame frame{head.value().kind, std::string(head.value().length, '\0')};
  got = co_await reader.read_exact(frame.payload);
  if (!got) co_return err("connection to the machine was lost (" + got.error() + ")");
  co_return frame;
}

}  // namespace palv::tools
