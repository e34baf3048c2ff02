// The terminal stream's readers and writers over scripted byte sources: frames with their
// caps and kinds, reply lines, error replies, and the frames one input item becomes.
#include <gtest/gtest.h>

#include <deque>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "gateway/scripted_reader.hpp"
#include "tools/terminal_stream.hpp"
#include "tools/terminals.hpp"

namespace palv::tools {
namespace {

using Json = nlohmann::json;

using testkit::ScriptedReader;

// Keeps each write_some call as its own string, so a test can tell one nine-byte write from two
// that carry the same bytes between them. Flushes are counted apart.
class RecordingWriter final : public gateway::ByteWriter {
 public:
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code&) override {
    // The buffer only points at the caller's memory, so the bytes are copied here to outlive it.
    writes.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
    co_return buffer.size();
  }
  asio::awaitable<void> flush(std::error_code&) override {
    ++flushes;
    co_return;
  }
  void shutdown() override {}
  std::vector<std::string> writes;
  int flushes = 0;
};

// Runs one coroutine to its end on an io_context of its own and returns what it produced. An
// exception thrown inside the coroutine comes out of f.get().
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  // When a coroutine throws, co_spawn passes a default-made value beside the exception, so a bare
  // T would need a default constructor. The optional removes that demand.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  auto f = asio::co_spawn(io, wrapped(std::move(a)), asio::use_future);
  // run() returns once no work is left, so the future is ready by then and get() does not block.
  io.run();
  return std::move(*f.get());
}

// One kind byte, then the length with its high byte first: header(0, 1'048'577) is 00 00 10 00 01.
std::string header(std::uint8_t kind, std::uint32_t n) {
  return {static_cast<char>(kind), static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

// What a reader makes of a stream: each frame's meaning, then the end text.
std::vector<std::string> read_all(std::deque<std::string> chunks) {
  auto body = [](std::deque<std::string> c) -> asio::awaitable<std::vector<std::string>> {
    StreamReader reader(std::make_unique<ScriptedReader>(std::move(c)));
    std::vector<std::string> out;
    for (;;) {
      // The end of the stream also arrives as an error, so the loop needs no other way out and
      // each list closes with one "end: " entry.
      auto frame = co_await read_terminal_frame(reader);
      if (!frame) {
        out.push_back("end: " + frame.error());
        co_return out;
      }
      FrameMeaning m = interpret_frame(std::move(frame).value());
      // A variant holds one alternative at a time, so at most one of these tests matches per
      // frame.
      if (auto* b = std::get_if<OutputBytes>(&m)) out.push_back("output " + std::to_string(b->bytes.size()));
      if (auto* e = std::get_if<ExitCode>(&m)) out.push_back(exit_message(e->code));
      if (auto* r = std::get_if<Restore>(&m)) out.push_back(restore_message(r->cols, r->rows));
      if (std::holds_alternative<Ready>(m)) out.push_back(ready_message());
      if (std::holds_alternative<Dropped>(m)) out.push_back("dropped");
    }
  };
  return run(body(std::move(chunks)));
}

TEST(TerminalFrames, ReaderCapsLengthsAndKinds) {
  const std::string eof = "end: connection to the machine was lost (early eof)";
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<std::string> seen;
  };
  const std::string mib(1'048'576, 'x');
  // The row one past the cap supplies a single payload byte: the corrupt-stream error shows that
  // the length alone was refused, since waiting for the payload would have ended in early eof. The
  // restore payload 00 50 00 18 is two 16-bit numbers, high byte first: 80 columns and 24 rows.
  // Four ff bytes must come out as 4294967295, not -1.
  const Case cases[] = {
      {"empty output frame", {header(0, 0)}, {"output 0", eof}},
      {"exactly the cap", {header(0, 1'048'576) + mib}, {"output 1048576", eof}},
      {"one past the cap is not read", {header(0, 1'048'577) + "x"}, {"end: the terminal stream is corrupt"}},
      {"exit code as u32", {header(2, 4) + "\xff\xff\xff\xff"}, {R"({"code":4294967295,"type":"exit"})", eof}},
      {"restore and ready", {header(4, 4) + std::string("\x00\x50\x00\x18", 4) + header(5, 0)},
       {R"({"type":"restore","cols":80,"rows":24})", R"({"type":"ready"})", eof}},
      {"wrong lengths are dropped, the next frame is read",
       {header(2, 3) + "abc" + header(4, 5) + "abcde" + header(5, 1) + "a" + header(0, 2) + "hi"},
       {"dropped", "dropped", "dropped", "output 2", eof}},
      {"kinds without meaning are dropped",
       {header(1, 4) + "abcd" + header(3, 0) + header(6, 1) + "a" + header(255, 0) + header(0, 1) + "z"},
       {"dropped", "dropped", "dropped", "dropped", "output 1", eof}},
      {"header cut after three bytes", {header(0, 1).substr(0, 3)}, {eof}},
      {"payload cut short", {header(0, 10) + "abc"}, {eof}},
      {"a frame split over many reads", {header(0, 3).substr(0, 2), header(0, 3).substr(2), "a", "bc"},
       {"output 3", eof}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.chunks), c.seen);
  }
}

// The nine expected bytes are the kind, the length 4 in four bytes, then 80 and 24 in two bytes
// each. The explicit 9 is needed because the literal contains zero bytes.
TEST(TerminalFrames, WriterSendsOneBufferAndFlushes) {
  RecordingWriter writer;
  const std::string payload = size_payload(80, 24);
  ASSERT_TRUE(run(write_terminal_frame(writer, frame_resize, payload)));
  // Header and payload must go out in the same write.
  ASSERT_EQ(writer.writes.size(), 1u);
  EXPECT_EQ(writer.writes[0], std::string("\x01\x00\x00\x00\x04\x00\x50\x00\x18", 9));
  EXPECT_EQ(writer.flushes, 1);
}

// With a cap of 1'048'576 bytes, 1000 bytes more give a full first frame and a second one of
// length 1000.
TEST(TerminalFrames, InputLargerThanTheCapIsSplit) {
  const std::string big(max_frame_payload + 1000, 'a');
  auto frames = input_frames(TerminalInput{big});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], header(0, 1'048'576) + big.substr(0, max_frame_payload));
  EXPECT_EQ(frames[1], header(0, 1000) + std::string(1000, 'a'));
  // An empty text still becomes one frame of length 0, not an empty list.
  EXPECT_EQ(input_frames(TerminalInput{std::string()}), std::vector<std::string>{header(0, 0)});
  // The length counts bytes, not characters: this one character takes two.
  EXPECT_EQ(input_frames(TerminalInput{std::string("\xc3\xa9")}), std::vector<std::string>{header(0, 2) + "\xc3\xa9"});
  EXPECT_EQ(input_frames(TerminalInput{ResizeInput{0, 0}}), std::vector<std::string>{header(1, 4) + std::string(4, '\0')});
}

// The id must be the integer 2. The text "2", the float 2.0, the integer 3, an array and a line
// that is not JSON are all passed over.
TEST(TerminalStream, ReplyLineSkipsForeignLinesAndKeepsTheFramesBehindIt) {
  auto body = []() -> asio::awaitable<std::pair<std::string, std::string>> {
    // Lines and frames arrive in a single chunk, so the reader takes in frame bytes while looking
    // for the reply. They must stay buffered in it, or the two frame reads below would find
    // nothing.
    const std::string lines =
        "garbage\n"
        R"({"method":"event","params":{}})" "\n"
        R"({"id":"2","result":1})" "\n"
        R"({"id":2.0,"result":2})" "\n"
        R"({"id":3,"result":3})" "\n"
        "[2]\n"
        R"({"id":2,"result":{"session_id":"s"}})" "\r\n" +
        header(5, 0) + header(0, 2) + "ok";
    StreamReader reader(std::make_unique<ScriptedReader>(std::deque<std::string>{lines}));
    auto reply = co_await read_reply_line(reader, 2);
    auto ready = co_await read_terminal_frame(reader);
    auto output = co_await read_terminal_frame(reader);
    co_return std::pair{reply.value().dump(), std::to_string(ready.value().kind) + output.value().payload};
  };
  auto [reply, frames] = run(body());
  EXPECT_EQ(reply, R"({"id":2,"result":{"session_id":"s"}})");
  EXPECT_EQ(frames, "5ok");
}

TEST(TerminalStream, ReplyLineErrors) {
  auto read = [](std::deque<std::string> chunks) {
    auto body = [](std::deque<std::string> c) -> asio::awaitable<std::string> {
      StreamReader reader(std::make_unique<ScriptedReader>(std::move(c)));
      auto reply = co_await read_reply_line(reader, 2);
      co_return reply ? reply.value().dump() : reply.error();
    };
    return run(body(std::move(chunks)));
  };
  EXPECT_EQ(read({R"({"id":1,"result":{}})" "\n"}), "the gateway closed the connection");
  // The byte ff cannot occur in UTF-8, so the line is refused although its id matches.
  EXPECT_EQ(read({"{\"id\":2,\"result\":\"\xff\"}\n"}), "connection lost: stream did not contain valid UTF-8");
  // One byte over the limit and no line feed, so the length alone ends the read.
  EXPECT_EQ(read({std::string(max_reply_line_bytes + 1, ' ')}), "connection lost: line too long");
  // The reply is the stream's last line, without a line feed: it is still the reply.
  EXPECT_EQ(read({R"({"id":1,"result":{}})" "\n" R"({"id":2,)", R"("result":7})"}), R"({"id":2,"result":7})");
  // An unterminated last line is still checked for its id; 1 is not 2, so the stream's end is
  // reported instead.
  EXPECT_EQ(read({R"({"id":1,"result":{}})"}), "the gateway closed the connection");
}

// A reply counts as an error once it has an "error" member, even a null one or one beside a
// "result". Code and message fall back separately, to 0 and "request failed": code 7 with an empty
// message keeps both, while 1.5 is no integer and becomes 0. 9223372036854775808 is one past the
// largest int64, so it also becomes 0, but INT64_MIN still fits.
TEST(TerminalStream, ErrorReplies) {
  using Parsed = std::optional<std::pair<std::int64_t, std::string>>;
  struct Case {
    const char* reply;
    Parsed parsed;
  };
  const Case cases[] = {
      {R"({"id":2,"result":null})", std::nullopt},
      {R"({"id":2})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"id":2,"error":null})", Parsed{{0, "request failed"}}},
      {R"({"id":2,"error":"bad"})", Parsed{{0, "request failed"}}},
      {R"({"id":2,"error":{"code":-32601,"message":"nope"}})", Parsed{{-32601, "nope"}}},
      {R"({"id":2,"error":{"code":7,"message":""}})", Parsed{{7, ""}}},
      {R"({"id":2,"error":{"code":1.5,"message":5}})", Parsed{{0, "request failed"}}},
      {R"({"id":2,"error":{"code":9223372036854775808}})", Parsed{{0, "request failed"}}},
      {R"({"id":2,"error":{"code":-9223372036854775808}})", Parsed{{INT64_MIN, "request failed"}}},
      {R"({"id":2,"error":{"code":1},"result":{}})", Parsed{{1, "request failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parse_gw_error_reply(Json::parse(c.reply)), c.parsed);
  }
}

}  // namespace
}  // namespace palv::tools
