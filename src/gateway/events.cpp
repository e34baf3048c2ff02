#include "gateway/events.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include <asio/post.hpp>

#include "gateway/json_text.hpp"
#include "core/logging.hpp"

namespace palv::gateway {

void emit_gateway_event(const EventSink& sink, std::string_view host_id, std::string_view method,
                        nlohmann::json params) {
  if (!sink) return;
  sink(GwEvent{std::string(host_id), std::string(method), std::move(params)});
}

void format_gw_event(const GwEvent& event, std::string& out) {
  out += "{\"host_id\":";
  append_json_string(out, event.host_id);
  out += ",\"method\":";
  append_json_string(out, event.method);
  out += ",\"params\":";
  if (event.params_text.empty()) {
    append_compact(out, event.params);
  } else {
    out += event.params_text;
  }
  out += '}';
}

std::shared_ptr<GwEvents> GwEvents::create(asio::any_io_executor executor, GwEventsLimits limits) {
  return std::shared_ptr<GwEvents>(new GwEvents(std::move(executor), limits));
}

GwEvents::GwEvents(asio::any_io_executor executor, GwEventsLimits limits)
    : strand_(asio::make_strand(std::move(executor))),
      timer_(strand_),
      in_flight_limit_(limits.in_flight),
      queue_(limits.outbox_cap) {}

void GwEvents::emit(const GwEvent& event) {
  std::string text;
  text.reserve(256);
  text += '[';
  format_gw_event(event, text);
  push(std::move(text));
}

void GwEvents::emit_raw(std::string_view item) {
  std::string text;
  text.reserve(item.size() + 2);
  text += '[';
  text += item;
  push(std::move(text));
}

void GwEvents::push(std::string bracketed) {
  // One post per event: 2.0 to 2.1 M events/s through the bench (gw_events_throughput, on the
  // events' thread, load 12), where a lock-free mailbox of our own, woken once per drain, gave
  // 2.5 to 2.7 M/s; asio's way is kept, well over what a flood of gateway lines brings.
  asio::post(strand_, [self = shared_from_this(), text = std::move(bracketed)] { self->append(text); });
}

void GwEvents::set_channel(std::shared_ptr<PageChannel> channel) {
  asio::post(strand_, [self = shared_from_this(), channel = std::move(channel)]() mutable { self->install(std::move(channel)); });
}

EventSink GwEvents::sink() {
  return [weak = weak_from_this()](GwEvent event) {
    if (auto self = weak.lock()) self->emit(event);
  };
}

void GwEvents::append(std::string_view bracketed) {
  if (queue_.push(bracketed)) {
    timer_.expires_after(gw_events_flush_delay);
    timer_.async_wait([self = shared_from_this()](std::error_code) { self->timer_fired(); });
  }
  send_more();
}

void GwEvents::timer_fired() {
  queue_.timer_fired();
  send_more();
}

void GwEvents::install(std::shared_ptr<PageChannel> channel) {
  channel_ = std::move(channel);
  ++channel_serial_;
  // What the previous page had out is its own; the new page starts with nothing out.
  in_flight_bytes_ = 0;
  queue_.page_listens();
  send_more();
}

void GwEvents::taken(std::uint64_t channel_serial, std::size_t bytes) {
  if (channel_serial != channel_serial_) return;
  in_flight_bytes_ -= std::min(bytes, in_flight_bytes_);
  send_more();
}

void GwEvents::send_more() {
  if (const std::size_t dropped = queue_.take_dropped_held(); dropped > 0) {
    PALV_WARN("gateway", "no page is listening for gateway events; dropping the held ones", {"events", dropped});
  }
  if (auto waiting = queue_.take_overflow_started()) {
    PALV_WARN("gateway", "the page is not taking gateway events fast enough; dropping new ones",
              {"waiting_bytes", *waiting});
  }
  if (!channel_) return;
  while (const detail::ClosedBatch* next = queue_.next()) {
    if (in_flight_bytes_ > 0 && in_flight_bytes_ + next->text.size() > in_flight_limit_) break;
    if (auto dropped = queue_.take_caught_up()) {
      PALV_WARN("gateway", "the page caught up with gateway events; some were dropped", {"dropped_batches", *dropped});
    }
    detail::ClosedBatch batch = queue_.take_next();
    const std::size_t bytes = batch.text.size();
    in_flight_bytes_ += bytes;
    // The page's taking it may be reported from any thread, and more than once by a channel
    // that reports a failed send too: it counts once, on the strand. The channel keeps this
    // report until the page takes the batch, and this owns the channel: the report holds this
    // weakly, or a batch never taken would keep both alive.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto on_taken = [weak = weak_from_this(), once, serial = channel_serial_, bytes] {
      if (once->exchange(true)) return;
      if (auto self = weak.lock()) asio::post(self->strand_, [self, serial, bytes] { self->taken(serial, bytes); });
    };
    Status sent;
    try {
      sent = channel_->send_text_then(std::move(batch.text), on_taken);
    } catch (const std::exception& e) {
      sent = err(std::string(e.what()));
    }
    if (!sent) {
      PALV_WARN("gateway", "failed to send gateway events to the webview", {"err", sent.error()});
      on_taken();
    }
  }
}

}  // namespace palv::gateway
