#include "gateway/connection.hpp"

#include <malloc.h>

#include "gateway/line_step.hpp"

namespace palv::gateway::conn {

// A line this long leaves its buffers (and the reader's growth steps) in the allocator's free
// lists, where they would keep the process's resident memory at its peak; trimming them after
// every such line costs a walk of the heap per line during a burst of them.
constexpr std::size_t released_line_bytes = 1 << 20;

LineStepOutcome Connection::step_line(Connection& c, std::string& text) {
  const bool long_line = text.size() >= released_line_bytes;
  LineState state{c.host_id(), c.in.sink, c.in.subscriptions, c.attach_retries, c.attached, c.pending, c.ping_outstanding};
  LineStepOutcome out = gateway_line_step(state, text, c.clock().steady_now());
  if (long_line) {
    std::string().swap(text);
    c.trim_due = true;
  }
  return out;
}

void Connection::hand_over_reply(std::optional<MatchedReply> matched) {
  if (matched) matched->reply.send_now(std::move(matched->value));
}

void Connection::release_freed_memory(Connection& c) {
  if (!c.trim_due) return;
  c.trim_due = false;
  ::malloc_trim(0);
}

// What the run loop must hear of a line read: every line until the run loop takes lines in
// place and has handled the lines mailed before, the end of the stream always; in place, a line is handled here, where it was read (a
// reply wakes its caller from this thread), and only what changes the loop's own plans is
// mailed. None (monostate) otherwise. `matched` gets the reply the line carried.
MailEvent Connection::take_line(Connection& c, LineReader::Line line, std::optional<MatchedReply>& matched) {
  if (line.kind != LineReader::Line::Kind::line || !c.lines_in_place || c.lines_mailed > 0) {
    ++c.lines_mailed;
    return LineEvent{std::move(line)};
  }
  const std::size_t retries_before = c.attach_retries.size();
  LineStepOutcome out = step_line(c, line.text);
  matched = std::move(out.reply);
  if (out.pong) return PongEvent{std::move(*out.pong)};
  if (c.attach_retries.size() > retries_before) return RetriesGrew{};
  return std::monostate{};
}

asio::awaitable<void> Connection::line_pump(ConnPtr c) {
  try {
    for (;;) {
      auto line = co_await c->reader.read_line();
      // A read that completed as the connection closed is not handled: its requests have
      // already been failed and its events belong to no live connection.
      if (c->closed) co_return;
      const bool last = line.kind != LineReader::Line::Kind::line;
      std::optional<MatchedReply> matched;
      MailEvent event = take_line(*c, std::move(line), matched);
      hand_over_reply(std::move(matched));
      // A caller woken there may have ended the connection: no read is started after its close.
      if (c->closed) co_return;
      if (!c->reader.holds_bytes()) release_freed_memory(*c);
      if (std::holds_alternative<std::monostate>(event)) continue;
      const bool delivered = co_await send_mail(c, std::move(event));
      if (!delivered || last) co_return;
    }
  } catch (const std::exception&) {
  }
}

}  // namespace palv::gateway::conn
