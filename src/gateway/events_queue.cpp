#include "gateway/events_queue.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace palv::gateway {
namespace {

constexpr std::array<std::string_view, 6> connection_methods = {
    "gateway.connected", "gateway.connection_error", "gateway.health",
    "gateway.compat",    "gateway.protocol_mismatch", "gateway.push_progress",
};

// Room past the threshold a flood's batch starts with, for the event that crosses it.
constexpr std::size_t batch_slack_bytes = 4096;

// The end of the JSON string that starts at `text[at]` (its opening quote), past its closing
// quote; none when it does not end.
std::optional<std::size_t> end_of_json_string(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_connection_event(std::string_view method) {
  return std::find(connection_methods.begin(), connection_methods.end(), method) != connection_methods.end();
}

namespace detail {

std::optional<std::string_view> connection_event_key(std::string_view bracketed) {
  constexpr std::string_view host_prefix = "[{\"host_id\":";
  constexpr std::string_view method_prefix = ",\"method\":";
  if (!bracketed.starts_with(host_prefix)) return std::nullopt;
  const auto host_end = end_of_json_string(bracketed, host_prefix.size());
  if (!host_end || bracketed.substr(*host_end, method_prefix.size()) != method_prefix) return std::nullopt;
  const std::size_t method_at = *host_end + method_prefix.size();
  // Connection methods hold no character that a JSON string escapes.
  if (bracketed.substr(method_at, 9) != "\"gateway.") return std::nullopt;
  const auto method_end = end_of_json_string(bracketed, method_at);
  if (!method_end) return std::nullopt;
  if (!is_connection_event(bracketed.substr(method_at + 1, *method_end - method_at - 2))) return std::nullopt;
  return bracketed.substr(host_prefix.size(), *method_end - host_prefix.size());
}

bool EventsQueue::push(std::string_view bracketed) {
  if (collecting_.empty()) {
    collecting_.reserve(std::max(start_capacity_, bracketed.size() + 1));
    collecting_ = bracketed;
  } else {
    collecting_ += ',';
    collecting_.append(bracketed.substr(1));
  }
  ++collecting_events_;
  if (auto key = connection_event_key(bracketed)) {
    collecting_connection_.emplace_back(std::string(*key), std::string(bracketed.substr(1)));
  }
  if (collecting_.size() >= gw_events_flush_bytes) {
    // Held or sent, the batch closes here; a timer already pending stays (it then finds the
    // next batch, or nothing).
    close_collecting();
    if (!page_listens_) check_hold_cap();
    return false;
  }
  if (timer_pending_) return false;
  timer_pending_ = true;
  return true;
}

void EventsQueue::timer_fired() {
  timer_pending_ = false;
  if (page_listens_) {
    close_collecting();
  } else {
    check_hold_cap();
  }
}

void EventsQueue::page_listens() {
  if (page_listens_) {
    close_collecting();
    return;
  }
  page_listens_ = true;
  close_collecting();
  // Connection events kept from held batches dropped over the hold cap are older than what is
  // still held: they go first. No page had asked for anything yet, so no notice.
  if (!kept_.empty()) queue_kept(false);
}

void EventsQueue::close_collecting() {
  if (collecting_.empty()) return;
  collecting_ += ']';
  start_capacity_ = std::clamp(collecting_.size(), std::size_t{256}, gw_events_flush_bytes + batch_slack_bytes);
  Batch batch{ClosedBatch{std::exchange(collecting_, std::string()), std::exchange(collecting_events_, 0)},
              std::exchange(collecting_connection_, {})};
  add_closed(std::move(batch));
}

void EventsQueue::add_closed(Batch batch) {
  if (page_listens_ &&
      (overflowing_ || (!waiting_.empty() && waiting_bytes_ + batch.closed.text.size() > outbox_cap_))) {
    if (!overflowing_) overflow_started_ = waiting_bytes_;
    overflowing_ = true;
    ++dropped_batches_;
    drop(batch);
    return;
  }
  waiting_bytes_ += batch.closed.text.size();
  waiting_.push_back(std::move(batch));
}

void EventsQueue::drop(Batch& batch) {
  for (auto& [key, text] : batch.connection_events) {
    kept_[key] = KeptEvent{next_order_++, std::move(text)};
  }
}

std::size_t EventsQueue::held_bytes() const {
  // Each closed batch's "]" is not counted, its "[" stands for a separating ",".
  return waiting_bytes_ - waiting_.size() + collecting_.size();
}

void EventsQueue::check_hold_cap() {
  if (held_bytes() <= gw_events_hold_cap_bytes) return;
  for (auto& batch : waiting_) {
    dropped_held_ += batch.closed.events;
    drop(batch);
  }
  waiting_.clear();
  waiting_bytes_ = 0;
  dropped_held_ += collecting_events_;
  for (auto& [key, text] : collecting_connection_) kept_[key] = KeptEvent{next_order_++, std::move(text)};
  collecting_ = std::string();
  collecting_events_ = 0;
  collecting_connection_.clear();
}

void EventsQueue::queue_kept(bool with_notice) {
  std::vector<KeptEvent*> in_order;
  in_order.reserve(kept_.size());
  for (auto& [key, kept] : kept_) in_order.push_back(&kept);
  std::sort(in_order.begin(), in_order.end(), [](const KeptEvent* a, const KeptEvent* b) { return a->order < b->order; });
  Batch batch;
  batch.closed.text = "[";
  for (KeptEvent* kept : in_order) {
    if (batch.closed.events++ > 0) batch.closed.text += ',';
    batch.closed.text += kept->text;
  }
  kept_.clear();
  if (with_notice) {
    if (batch.closed.events++ > 0) batch.closed.text += ',';
    batch.closed.text += R"({"host_id":"","method":")";
    batch.closed.text += gw_events_dropped_method;
    batch.closed.text += R"(","params":{"batches":)";
    batch.closed.text += std::to_string(dropped_batches_);
    batch.closed.text += "}}";
    caught_up_ = std::exchange(dropped_batches_, 0);
  }
  batch.closed.text += ']';
  if (batch.closed.events == 0) return;
  waiting_bytes_ += batch.closed.text.size();
  waiting_.push_front(std::move(batch));
}

const ClosedBatch* EventsQueue::next() {
  if (!page_listens_) return nullptr;
  if (waiting_.empty() && overflowing_) {
    // The page has caught up: what it missed, and the notice to ask again.
    overflowing_ = false;
    queue_kept(true);
  }
  return waiting_.empty() ? nullptr : &waiting_.front().closed;
}

ClosedBatch EventsQueue::take_next() {
  ClosedBatch out = std::move(waiting_.front().closed);
  waiting_.pop_front();
  waiting_bytes_ -= out.text.size();
  return out;
}

}  // namespace detail
}  // namespace palv::gateway
