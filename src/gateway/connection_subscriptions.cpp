/*
 * Restores subscriptions by feeding attach and detach jobs into the writer slot, one frame at a
 * time. queue_resubscribes fills the job queue, resubscribe_all drains it until a job yields a
 * frame, and set_blocked stops or restarts this as the gateway's rating changes. Jobs are checked
 * against the records when taken, since these may have changed after queueing.
 */
#include "gateway/connection.hpp"

#include "core/logging.hpp"
#include "gateway/frames.hpp"
#include "gateway/log_target.hpp"

namespace palv::gateway::conn {
void Connection::queue_resubscribes(Connection& c, const std::string& why) {
  std::unordered_set<std::string> queued;
  for (const auto& job : c.resubscribe_queue) {
    if (auto* a = std::get_if<AttachJob>(&job)) queued.insert(a->subscription_id);
  }
  for (const auto& [id, record] : c.in.subscriptions) {
    if (c.attached.count(id) || queued.count(id)) continue;
    c.resubscribe_queue.push_back(AttachJob{id, why, false});
  }
}

void Connection::resubscribe_all(Connection& c) {
  while (!c.outgoing && !c.resubscribe_queue.empty()) {
    ResubscribeJob job = std::move(c.resubscribe_queue.front());
    c.resubscribe_queue.pop_front();
    // Jobs are discarded while blocked, not kept; set_blocked queues the unattached subscriptions
    // afresh when the block ends.
    if (c.blocked) continue;
    const std::uint64_t id = c.take_id();
    if (auto* d = std::get_if<DetachJob>(&job)) {
      c.outgoing = OutgoingFrame{request_frame_line(id, "session.detach", Json{{"subscription_id", d->subscription_id}}), 0,
                                 std::nullopt, std::nullopt, id, false, false, false, {}};
      return;
    }
    auto& a = std::get<AttachJob>(job);
    auto rec = c.in.subscriptions.find(a.subscription_id);
    if (rec == c.in.subscriptions.end()) continue;
    // A retry is valid while its attach_retries entry exists; a detach or a block removes the
    // entry and so cancels the job.
    if (a.retry && !c.attach_retries.count(a.subscription_id)) continue;
    if (!a.retry && c.attached.count(a.subscription_id)) continue;
    Json params = rec->second.params;
    if (params.is_object()) {
      // The record's seq overrides the caller's original value: params with since_seq 40 and a
      // record at 57 resume from 57. Without a seq the old value is removed.
      if (rec->second.seq) {
        params["since_seq"] = *rec->second.seq;
      } else {
        params.erase("since_seq");
      }
    }
    std::string text = request_frame_line(id, "session.attach", params);
    PALV_INFO(log_target, "resubscribed", {"host_id", c.host_id()}, {"subscription_id", a.subscription_id},
              {"since_seq", rec->second.seq ? std::to_string(*rec->second.seq) : std::string("none")}, {"why", a.why});
    c.attached.insert(a.subscription_id);
    // Naming the retry lets complete_write set its next due time and double the backoff. No
    // pending entry exists for this id, as no caller waits.
    c.outgoing = OutgoingFrame{std::move(text), 0, std::nullopt,
                               a.retry ? std::optional<std::string>(a.subscription_id) : std::nullopt, id, false, false, false, {}};
    return;
  }
}

void Connection::set_blocked(Connection& c, bool now_blocked) {
  if (now_blocked && !c.blocked) {
    c.blocked = true;
    if (!c.attach_retries.empty()) {
      PALV_INFO(log_target, "gateway newly blocked by version skew; cancelling attach retries", {"host_id", c.host_id()},
                {"cancelled", c.attach_retries.size()});
    }
    c.attach_retries.clear();
  } else if (!now_blocked && c.blocked) {
    c.blocked = false;
    // Leftover retries are cleared first, as the plain attach jobs queued next cover each
    // unattached subscription.
    c.attach_retries.clear();
    queue_resubscribes(c, "gateway no longer blocked");
  }
}

}  // namespace palv::gateway::conn
