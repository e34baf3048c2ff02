/*
 * Turns queued messages into the one frame the writer slot holds, and keeps the pending and
 * subscription records in step with it. take_message handles a message; gather_queued_requests
 * then appends further requests to a frame that has not started writing. drop_abandoned_requests
 * cuts out those whose callers left before their bytes went out. Around the session's start and
 * end, drain_handshake_queue holds requests back and fail_in_flight answers those still waiting.
 */
#include "gateway/connection.hpp"

#include <cassert>

#include "core/logging.hpp"
#include "gateway/deadline.hpp"
#include "gateway/frames.hpp"
#include "gateway/log_target.hpp"

namespace palv::gateway::conn {

void Connection::replay_state_to_page(Connection& c) {
  const CompatRecord record = c.in.compat->get().value;
  if (record.state != CompatState::unrated) {
    emit_gateway_event(c.in.sink, c.host_id(), "gateway.compat", compat_payload(record, local_platform_now()));
  }
  emit_gateway_event(c.in.sink, c.host_id(), "gateway.connected", c.hello_result);
}

// Releases subscriptions owned by a page other than the reloaded one; records without a page stay.
// Ids are collected first because erasing inside the range loop would invalidate its iterator.
void Connection::take_page_reloaded(Connection& c, const PageReloaded& m) {
  std::vector<std::string> released;
  for (const auto& [id, rec] : c.in.subscriptions) {
    if (rec.page && *rec.page != m.page) released.push_back(id);
  }
  if (!released.empty()) {
    const bool blocked = gateway_blocked_error(c.in.compat->get().value).has_value();
    for (const auto& id : released) {
      c.in.subscriptions.erase(id);
      c.attach_retries.erase(id);
      const bool was_attached = c.attached.erase(id) > 0;
      // The gateway needs a detach just for what was attached, and while it is blocked no job is
      // queued.
      if (!blocked && was_attached) c.resubscribe_queue.push_back(DetachJob{id});
    }
    PALV_INFO(log_target, "page reloaded; released its subscriptions", {"host_id", c.host_id()},
              {"released", released.size()});
  }
  if (m.replay_state) replay_state_to_page(c);
}

// Needs an empty slot, and may leave it empty: a request that is refused, answered locally or
// already given up produces no frame.
void Connection::take_request(Connection& c, Request r) {
  assert(!c.outgoing && "one bounded writer slot");
  const std::uint64_t queued_ms = whole_ms(c.clock().steady_now() - r.queued_at);
  if (queued_ms > 1000) {
    PALV_WARN(log_target, "request sat queued before the actor read it", {"method", r.method}, {"queued_ms", queued_ms});
  }
  const auto sid = string_member(r.params, "subscription_id");
  bool abandonable = true;
  if (r.method == "session.detach" && sid) {
    // The record goes before the detach is written, so a reconnect in between does not attach the
    // subscription again.
    c.in.subscriptions.erase(*sid);
    c.attach_retries.erase(*sid);
    const bool blocked = gateway_blocked_error(c.in.compat->get().value).has_value();
    if (!blocked && c.attached.count(*sid)) {
      // This detach goes out even if its caller gives up; dropping it would leave the subscription
      // attached at the gateway.
      abandonable = false;
    } else {
      c.attached.erase(*sid);
      // With nothing attached, or the gateway blocked, the detach succeeds here with a null result
      // and no frame is sent.
      r.reply.send(ReplyValue(Json(nullptr)));
      return;
    }
  } else {
    if (r.reply.is_closed()) {
      PALV_WARN(log_target, "dropping queued request whose caller already gave up", {"method", r.method},
                {"queued_ms", queued_ms});
      return;
    }
    if (!allowed_while_blocked(r.method)) {
      if (auto e = gateway_blocked_error(c.in.compat->get().value)) {
        r.reply.send(ReplyValue(Err(std::move(*e))));
        return;
      }
      if (r.method == "session.attach" && sid) {
        // Recorded before the reply is known, replacing an earlier record under the same id;
        // resubscribe_all rebuilds the attach from these params.
        c.in.subscriptions[*sid] = SubscriptionRecord{r.params, r.page, unsigned_member(r.params, "since_seq")};
      }
    }
  }
  const std::uint64_t wait_ms = params_wait_ms(r.params);
  const std::uint64_t id = c.take_id();
  const bool is_attach = r.method == "session.attach" && sid;
  c.outgoing = OutgoingFrame{request_frame_line(id, r.method, r.params), 0,
                             is_attach ? sid : std::nullopt, std::nullopt, id, false, abandonable, true, {}};
  if (sid) {
    if (r.method == "session.attach") c.attached.insert(*sid);
    if (r.method == "session.detach") c.attached.erase(*sid);
  }
  // The send time is provisional: complete_write overwrites it when the frame has gone out.
  c.pending.emplace(id, PendingRequest{wait_ms, c.clock().steady_now(), std::move(r.reply), std::move(r.method)});
}

void Connection::take_message(Connection& c, ActorMessage m) {
  if (auto* r = std::get_if<Request>(&m)) {
    take_request(c, std::move(*r));
  } else {
    take_page_reloaded(c, std::get<PageReloaded>(m));
  }
}

// Empties the queue without sending. Reloads and detaches take effect on the subscription records
// at once, so later re-attaching skips them; the detach itself is still held, because its caller
// awaits a reply.
std::deque<Request> Connection::drain_handshake_queue(Connection& c) {
  std::deque<Request> held;
  for (;;) {
    auto m = c.in.requests->try_receive();
    if (!m.ok()) break;
    if (auto* p = std::get_if<PageReloaded>(&m.value())) {
      std::erase_if(c.in.subscriptions, [&](const auto& kv) { return kv.second.page && *kv.second.page != p->page; });
      continue;
    }
    auto& r = std::get<Request>(m.value());
    if (r.method == "session.detach") {
      if (auto sid = string_member(r.params, "subscription_id")) c.in.subscriptions.erase(*sid);
    }
    held.push_back(std::move(r));
  }
  return held;
}

void Connection::fail_in_flight(Connection& c) {
  // Entries leave c.pending before replies are sent, so the loop walks a map that nothing else can
  // change.
  auto pending = std::move(c.pending);
  c.pending.clear();
  const auto now = c.clock().steady_now();
  for (auto& [id, p] : pending) {
    PALV_WARN(log_target, "failing in-flight request: connection lost", {"method", p.method},
              {"waited_ms", whole_ms(now - p.sent_at)});
    p.reply.send(ReplyValue(Err(GwError{GwTransport{"connection lost"}})));
  }
}

// True when the request's caller has gone: its pending entry and subscription records go too.
bool Connection::forget_if_abandoned(Connection& c, std::uint64_t id, bool abandonable,
                                     const std::optional<std::string>& attach_subscription) {
  if (!abandonable) return false;
  auto it = c.pending.find(id);
  // A missing entry counts as abandoned too: health_tick may have swept it out while its frame
  // still waited in the slot.
  if (it != c.pending.end() && !it->second.reply.is_closed()) return false;
  if (it != c.pending.end()) c.pending.erase(it);
  if (attach_subscription) {
    c.in.subscriptions.erase(*attach_subscription);
    c.attached.erase(*attach_subscription);
    c.attach_retries.erase(*attach_subscription);
  }
  return true;
}

void Connection::drop_abandoned_requests(Connection& c) {
  if (!c.outgoing) return;
  OutgoingFrame& f = *c.outgoing;
  // Request i ends where the next one begins, or at the end of the text.
  auto end_of = [&](std::size_t i) { return i + 1 < f.gathered.size() ? f.gathered[i + 1].begin : f.text.size(); };
  // Only a request none of whose bytes went out may be left out.
  const bool first_dropped = f.written == 0 && forget_if_abandoned(c, f.id, f.abandonable, f.attach_subscription);
  std::vector<std::size_t> dropped;
  for (std::size_t i = 0; i < f.gathered.size(); ++i) {
    const GatheredRequest& g = f.gathered[i];
    // With 120 bytes written and requests beginning at 0, 100 and 180, the one at 100 is partly
    // sent and must stay, while the one at 180 may go. Cuts thus fall at or after f.written, which
    // stays a valid offset.
    if (g.begin >= f.written && forget_if_abandoned(c, g.id, g.abandonable, g.attach_subscription)) dropped.push_back(i);
  }
  if (!first_dropped && dropped.empty()) return;

  std::string text;
  std::vector<GatheredRequest> kept;
  if (!first_dropped) text.append(f.text, 0, f.gathered.empty() ? f.text.size() : f.gathered.front().begin);
  for (std::size_t i = 0, d = 0; i < f.gathered.size(); ++i) {
    if (d < dropped.size() && dropped[d] == i) {
      ++d;
      continue;
    }
    GatheredRequest g = std::move(f.gathered[i]);
    const std::size_t begin = g.begin;
    // Offsets are rebased onto the shortened text: dropping the first of requests at 0, 100 and
    // 180 moves the others to 0 and 80.
    g.begin = text.size();
    text.append(f.text, begin, end_of(i) - begin);
    kept.push_back(std::move(g));
  }
  if (first_dropped && !kept.empty()) {
    // The first request left: the next one kept heads the frame.
    f.id = kept.front().id;
    f.abandonable = kept.front().abandonable;
    f.attach_subscription = std::move(kept.front().attach_subscription);
    // The head is described by the frame's own fields, so it must not also be listed in gathered.
    kept.erase(kept.begin());
  } else if (first_dropped) {
    f.attach_subscription.reset();
  }
  f.text = std::move(text);
  f.gathered = std::move(kept);
  // During a write the emptied frame stays, since write_outgoing still reads the slot and
  // complete_write later takes the frame from it.
  if (f.text.empty() && !c.writing) c.outgoing.reset();
}

void Connection::gather_queued_requests(Connection& c) {
  // A reload taken here can queue a detach, which stops the gathering so that later requests do
  // not overtake it. Size is checked before each take, so the last request may carry the frame
  // past the limit.
  while (c.outgoing && c.outgoing->gatherable && c.outgoing->written == 0 && !c.writing &&
         c.resubscribe_queue.empty() && c.outgoing->text.size() < gathered_write_bytes) {
    auto m = c.in.requests->try_receive();
    if (!m.ok()) return;
    // The frame is set aside because take_request asserts an empty slot; it goes back below
    // whether or not the message produced a frame.
    OutgoingFrame frame = std::move(*c.outgoing);
    c.outgoing.reset();
    take_message(c, std::move(m).value());
    if (c.outgoing) {
      // The offset is the text's length before the append that follows.
      frame.gathered.push_back(GatheredRequest{c.outgoing->id, frame.text.size(),
                                               std::move(c.outgoing->attach_subscription), c.outgoing->abandonable});
      frame.text += c.outgoing->text;
    }
    c.outgoing = std::move(frame);
  }
}

}  // namespace palv::gateway::conn
