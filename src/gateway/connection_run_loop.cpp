#include "gateway/connection.hpp"

#include <stdexcept>

#include "gateway/line_step.hpp"

namespace palv::gateway::conn {
namespace {

// The line of a mailed LineEvent: the end of the stream ends the connection.
std::optional<SessionOutcome> line_outcome(const LineReader::Line& line) {
  switch (line.kind) {
    case LineReader::Line::Kind::end: return Retry{"connection closed by peer"};
    case LineReader::Line::Kind::error: return Retry{"read error: " + line.text};
    case LineReader::Line::Kind::line: break;
  }
  return std::nullopt;
}

}  // namespace
// Writes the rest of the slot's frame. Each write waits first until the stream takes bytes:
// a request whose caller gave up meanwhile, none of it written yet, is left out then.
asio::awaitable<Status> Connection::write_outgoing(Connection& c) {
  std::error_code ec;
  while (c.outgoing->written < c.outgoing->text.size()) {
    co_await c.writer->wait_writable(ec);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return err(ec.message());
    drop_abandoned_requests(c);
    OutgoingFrame& f = *c.outgoing;
    if (f.written == f.text.size()) break;
    const std::size_t n = co_await c.writer->write_some(asio::buffer(f.text.data() + f.written, f.text.size() - f.written), ec);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return err(ec.message());
    if (n == 0) co_return err("write zero");
    f.written += n;
  }
  co_await c.writer->flush(ec);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) co_return err(ec.message());
  co_return Status{};
}

asio::awaitable<void> Connection::frame_writer(ConnPtr c) {
  try {
    Status st = co_await write_outgoing(*c);
    MailEvent event{WriteDone{std::move(st)}};
    co_await send_mail(c, std::move(event));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> Connection::retry_timer(ConnPtr c, Clock::time_point due, std::uint64_t generation) {
  try {
    co_await c->clock().sleep_until(due);
    MailEvent event{RetryDue{generation}};
    co_await send_mail(c, std::move(event));
  } catch (const std::exception&) {
  }
}

void Connection::complete_write(Connection& c) {
  OutgoingFrame frame = std::move(*c.outgoing);
  c.outgoing.reset();
  const auto now = c.clock().steady_now();
  if (frame.is_ping) {
    c.ping_in_slot = false;
    c.ping_sent_at = now;
  }
  if (auto it = c.pending.find(frame.id); it != c.pending.end()) it->second.sent_at = now;
  for (const GatheredRequest& g : frame.gathered) {
    if (auto it = c.pending.find(g.id); it != c.pending.end()) it->second.sent_at = now;
  }
  if (frame.retry_subscription) {
    if (auto it = c.attach_retries.find(*frame.retry_subscription); it != c.attach_retries.end()) {
      it->second.due = now + std::chrono::milliseconds(it->second.backoff_ms);
      it->second.backoff_ms = std::min(it->second.backoff_ms * 2, attach_retry_ceiling_ms);
    }
  }
}

// Every request the failed write carried gets the write's error, once.
void Connection::fail_written_requests(Connection& c, const std::string& text) {
  auto fail = [&](std::uint64_t id) {
    if (auto it = c.pending.find(id); it != c.pending.end()) {
      it->second.reply.send(ReplyValue(Err(GwError{GwTransport{text}})));
      c.pending.erase(it);
    }
  };
  fail(c.outgoing->id);
  for (const GatheredRequest& g : c.outgoing->gathered) fail(g.id);
}

void Connection::arm_retry_timer(const ConnPtr& c) {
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

asio::awaitable<bool> Connection::send_mail(ConnPtr c, MailEvent event) {
  auto sent = co_await c->mailbox->send(std::move(event));
  if (sent.ok()) co_return true;
  if (sent.error().reason() == QueueError::cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return false;
}

asio::awaitable<MailEvent> Connection::receive_mail(Connection& c) {
  auto got = co_await c.mailbox->receive();
  if (got.ok()) co_return std::move(got).value();
  if (got.error() == QueueError::cancelled) throw std::system_error(asio::error::operation_aborted);
  throw std::runtime_error("the connection's mailbox closed");
}

// One mailed event; returns the connection's end when it ends it.
asio::awaitable<std::optional<SessionOutcome>> Connection::handle_mail(const ConnPtr& c, MailEvent& event) {
  if (auto* l = std::get_if<LineEvent>(&event)) {
    --c->lines_mailed;
    if (auto end = line_outcome(l->line)) co_return end;
    LineStepOutcome out = step_line(*c, l->line.text);
    hand_over_reply(std::move(out.reply));
    if (out.pong) co_await handle_pong(*c, *out.pong);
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
  } else if (std::holds_alternative<Tick>(event)) {
    co_return health_tick(*c);
  } else if (auto* d = std::get_if<RetryDue>(&event)) {
    if (d->generation != c->retry_generation) co_return std::nullopt;
    c->retry_armed_for.reset();
    const auto now = c->clock().steady_now();
    for (const auto& [id, r] : c->attach_retries) {
      if (r.due <= now) c->resubscribe_queue.push_back(AttachJob{id, "transient detach", true});
    }
  }
  // QueueReady and RetriesGrew only wake the loop, which then takes the request or re-arms
  // the retry timer.
  co_return std::nullopt;
}

// Handles what was mailed during the handshake after the hello reply, in order, then lets the
// line pump handle the following lines where it reads them (so "gateway.connected", sent
// before, stays ahead of them). Returns the connection's end when one of them ended it.
asio::awaitable<std::optional<SessionOutcome>> Connection::take_early_mail(ConnPtr c) {
  std::vector<MailEvent> mailed;
  for (auto m = c->mailbox->try_receive(); m.ok(); m = c->mailbox->try_receive()) mailed.push_back(std::move(m).value());
  c->lines_in_place = true;
  for (MailEvent& event : mailed) {
    if (auto end = co_await handle_mail(c, event)) co_return end;
  }
  co_return std::nullopt;
}

// Arms the request queue's doorbell unless it is armed; false when a request is queued (or
// the queue closed) now, so the loop goes round instead of waiting.
bool Connection::arm_intake_bell(Connection& c) {
  if (c.intake_bell->armed.exchange(true)) return true;
  c.intake_doorbell = c.in.requests->ring_when_ready([bell = c.intake_bell] {
    bell->armed = false;
    auto box = bell->mailbox.lock();
    if (!box) return;
    // A full mailbox drops the mail: the loop has mail to handle then, and arms the bell again.
    // Rung by a request queued on the loop's own thread (the gateway thread), the loop writes
    // it before that caller goes on: the callers queued behind it then join the next write
    // while the gateway already works on this one. Rung by close(), it is mailed as any mail.
    auto queue = bell->requests.lock();
    if (queue && !queue->is_closed()) {
      (void)box->try_send_now(MailEvent{QueueReady{}});
    } else {
      (void)box->try_send(MailEvent{QueueReady{}});
    }
  });
  if (!c.intake_doorbell) c.intake_bell->armed = false;
  return static_cast<bool>(c.intake_doorbell);
}

asio::awaitable<SessionOutcome> Connection::connection_run_loop(ConnPtr c, std::deque<Request> held) {
  c->spawn_helper(health_ticker(c));
  if (auto end = co_await take_early_mail(c)) co_return std::move(*end);
  for (;;) {
    if (!c->writing) drop_abandoned_requests(*c);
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
      if (!arm_intake_bell(*c)) continue;
    }
    arm_retry_timer(c);

    MailEvent event = co_await receive_mail(*c);
    if (auto end = co_await handle_mail(c, event)) co_return std::move(*end);
  }
}

}  // namespace palv::gateway::conn
