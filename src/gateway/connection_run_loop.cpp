#include "gateway/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "gateway/line_step.hpp"


namespace palv::gateway::conn {
namespace {
asio::awaitable<void> frame_writer(ConnPtr c) {
  try {
    const std::string_view rest = std::string_view(c->outgoing->text).substr(c->outgoing->written);
    Status st = co_await write_all(*c->writer, rest);
    MailEvent event{WriteDone{std::move(st)}};
    co_await send_mail(c, std::move(event));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> queue_watcher(ConnPtr c, std::shared_ptr<RequestQueue> q) {
  try {
    co_await q->wait_ready();
    MailEvent event{QueueReady{}};
    co_await send_mail(c, std::move(event));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> retry_timer(ConnPtr c, Clock::time_point due, std::uint64_t generation) {
  try {
    co_await c->clock().sleep_until(due);
    MailEvent event{RetryDue{generation}};
    co_await send_mail(c, std::move(event));
  } catch (const std::exception&) {
  }
}

void complete_write(Connection& c) {
  OutgoingFrame frame = std::move(*c.outgoing);
  c.outgoing.reset();
  const auto now = c.clock().steady_now();
  if (frame.is_ping) {
    c.ping_in_slot = false;
    c.ping_sent_at = now;
  }
  if (auto it = c.pending.find(frame.id); it != c.pending.end()) it->second.sent_at = now;
  for (std::uint64_t id : frame.gathered) {
    if (auto it = c.pending.find(id); it != c.pending.end()) it->second.sent_at = now;
  }
  if (frame.retry_subscription) {
    if (auto it = c.attach_retries.find(*frame.retry_subscription); it != c.attach_retries.end()) {
      it->second.due = now + std::chrono::milliseconds(it->second.backoff_ms);
      it->second.backoff_ms = std::min(it->second.backoff_ms * 2, attach_retry_ceiling_ms);
    }
  }
}

// The line of a mailed LineEvent: the end of the stream ends the connection.
std::optional<SessionOutcome> line_outcome(const LineReader::Line& line) {
  switch (line.kind) {
    case LineReader::Line::Kind::end: return Retry{"connection closed by peer"};
    case LineReader::Line::Kind::error: return Retry{"read error: " + line.text};
    case LineReader::Line::Kind::line: break;
  }
  return std::nullopt;
}

// Handles the lines mailed after the hello reply, in order, then lets the line pump handle
// the following ones where it reads them. Returns the connection's end when one of them
// was the end of the stream; `pong` gets a reply to the health ping among them.
std::optional<SessionOutcome> take_mailed_lines(Connection& c, std::optional<Json>& pong) {
  std::vector<MailEvent> mailed;
  while (c.mailbox.try_receive([&](std::error_code, MailEvent event) { mailed.push_back(std::move(event)); })) {
  }
  c.lines_in_place = true;
  for (MailEvent& event : mailed) {
    auto* l = std::get_if<LineEvent>(&event);
    if (!l) continue;
    if (auto end = line_outcome(l->line)) return end;
    if (auto p = step_line(c, l->line.text)) pong = std::move(p);
  }
  return std::nullopt;
}

// Every request the failed write carried gets the write's error, once.
void fail_written_requests(Connection& c, const std::string& text) {
  auto fail = [&](std::uint64_t id) {
    if (auto it = c.pending.find(id); it != c.pending.end()) {
      it->second.reply.send(ReplyValue(Err(GwError{GwTransport{text}})));
      c.pending.erase(it);
    }
  };
  fail(c.outgoing->id);
  for (std::uint64_t id : c.outgoing->gathered) fail(id);
}

void arm_retry_timer(const ConnPtr& c) {
  std::optional<Clock::time_point> want;
  if (!c->outgoing && c->resubscribe_queue.empty() && !c->blocked) {
    for (const auto& [id, r] : c->attach_retries) {
      if (!want || r.due < *want) want = r.due;
    }
  }
  if (want == c->retry_armed_for) return;
  ++c->retry_generation;  // a timer already under way reports a stale generation
  c->retry_armed_for = want;
  if (want) c->spawn_helper(retry_timer(c, *want, c->retry_generation));
}

}  // namespace

asio::awaitable<bool> send_mail(ConnPtr c, MailEvent event) {
  auto sent = co_await c->mailbox.async_send(std::error_code{}, std::move(event),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(sent);
}

asio::awaitable<SessionOutcome> connection_run_loop(ConnPtr c, std::deque<Request> held) {
  c->spawn_helper(health_ticker(c));
  std::optional<Json> early_pong;
  if (auto end = take_mailed_lines(*c, early_pong)) co_return std::move(*end);
  if (early_pong) co_await handle_pong(*c, *early_pong);
  for (;;) {
    drop_abandoned_frame(*c);
    if (!c->outgoing) resubscribe_all(*c);
    if (!c->outgoing && c->resubscribe_queue.empty() && !held.empty()) {
      Request r = std::move(held.front());
      held.pop_front();
      take_request(*c, std::move(r));
      continue;
    }
    // Requests held from the handshake go first, one by one, as they were queued before.
    if (held.empty()) gather_queued_requests(*c);
    if (c->outgoing && !c->writing) {
      // Most frames fit the pipe at once: written here, they need no writer task and no
      // mailbox turn. The rest of a frame the transport did not take goes to the writer.
      OutgoingFrame& f = *c->outgoing;
      f.written += c->writer->try_write_now(asio::buffer(f.text.data() + f.written, f.text.size() - f.written));
      if (f.written == f.text.size()) {
        complete_write(*c);
        continue;
      }
      c->writing = true;
      c->spawn_helper(frame_writer(c));
    }
    if (!c->outgoing && c->resubscribe_queue.empty()) {
      auto m = c->in.requests->try_receive();
      if (m.ok()) {
        take_message(*c, std::move(m).value());
        continue;
      }
      if (m.error() == QueueError::closed) co_return Shutdown{};
      if (!c->intake_armed) {
        c->intake_armed = true;
        c->spawn_helper(queue_watcher(c, c->in.requests));
      }
    }
    arm_retry_timer(c);

    auto received = co_await c->mailbox.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) throw std::system_error(std::get<0>(received));
    MailEvent& event = std::get<1>(received);
    if (auto* l = std::get_if<LineEvent>(&event)) {
      if (auto end = line_outcome(l->line)) co_return std::move(*end);
      if (auto pong = step_line(*c, l->line.text)) co_await handle_pong(*c, *pong);
    } else if (auto* p = std::get_if<PongEvent>(&event)) {
      co_await handle_pong(*c, p->reply);
    } else if (auto* w = std::get_if<WriteDone>(&event)) {
      c->writing = false;
      if (!w->status.ok()) {
        const std::string text = "write failed: " + w->status.error();
        fail_written_requests(*c, text);
        co_return Retry{text};
      }
      complete_write(*c);
    } else if (std::holds_alternative<QueueReady>(event)) {
      c->intake_armed = false;
    } else if (std::holds_alternative<Tick>(event)) {
      if (auto end = health_tick(*c)) co_return std::move(*end);
    } else if (auto* d = std::get_if<RetryDue>(&event)) {
      if (d->generation != c->retry_generation) continue;
      c->retry_armed_for.reset();
      const auto now = c->clock().steady_now();
      for (const auto& [id, r] : c->attach_retries) {
        if (r.due <= now) c->resubscribe_queue.push_back(AttachJob{id, "transient detach", true});
      }
    }
  }
}

}  // namespace palv::gateway::conn
