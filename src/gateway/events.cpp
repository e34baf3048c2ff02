#include "gateway/events.hpp"

#include <algorithm>
#include <atomic>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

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

namespace detail {

// Room past the threshold a flood's batch starts with, for the event that crosses it.
constexpr std::size_t batch_slack_bytes = 4096;

EventBatcher::Push EventBatcher::push(std::string_view bracketed) {
  if (buffer_.empty()) {
    buffer_.reserve(std::max(start_capacity_, bracketed.size() + 1));
    buffer_ = bracketed;
  } else {
    buffer_ += ',';
    buffer_.append(bracketed.substr(1));
  }
  ++count_;
  Push p;
  if (held_bytes() >= gw_events_flush_bytes) {
    p.flush_now = true;
  } else if (!flush_scheduled_) {
    flush_scheduled_ = true;
    p.start_timer = true;
  }
  return p;
}

EventBatcher::Flush EventBatcher::flush(bool has_channel) {
  Flush f;
  if (held_bytes() == 0) return f;
  if (!has_channel) {
    // Held in one array, which the first page to register gets whole; past the cap it is
    // dropped.
    if (held_bytes() > gw_events_hold_cap_bytes) {
      f.dropped = count_;
      buffer_ = std::string();
      count_ = 0;
    }
    return f;
  }
  if (!buffer_.empty()) {
    buffer_ += ']';
    start_capacity_ = std::clamp(buffer_.size(), std::size_t{256}, gw_events_flush_bytes + batch_slack_bytes);
    f.batches.push_back(std::move(buffer_));
    buffer_ = std::string();
  }
  count_ = 0;
  return f;
}

EventBatcher::Flush EventBatcher::timer_fired(bool has_channel) {
  flush_scheduled_ = false;
  return flush(has_channel);
}

}  // namespace detail

std::shared_ptr<GwEvents> GwEvents::create(asio::any_io_executor executor, std::size_t outbox_cap) {
  return std::shared_ptr<GwEvents>(new GwEvents(std::move(executor), outbox_cap));
}

GwEvents::GwEvents(asio::any_io_executor executor, std::size_t outbox_cap)
    : strand_(asio::make_strand(std::move(executor))), outbox_cap_(outbox_cap) {}

namespace {

// Each emitting thread formats its events into a text of its own that it keeps, so that an
// event costs no allocation before its bytes join the batch.
std::string& formatting_text() {
  constexpr std::size_t kept_capacity = 65'536;  // a rare huge event does not stay resident
  thread_local std::string text;
  if (text.capacity() > kept_capacity) text = std::string();
  text.clear();
  return text;
}

}  // namespace

void GwEvents::emit(const GwEvent& event) {
  std::string& text = formatting_text();
  text += '[';
  format_gw_event(event, text);
  push(text);
}

void GwEvents::emit_raw(std::string_view item) {
  std::string& text = formatting_text();
  text += '[';
  text += item;
  push(text);
}

void GwEvents::push(std::string_view bracketed) {
  bool timer = false;
  {
    std::lock_guard lock(mutex_);
    auto p = batcher_.push(bracketed);
    if (p.flush_now) {
      deliver(batcher_.flush(channel_ != nullptr));
    }
    timer = p.start_timer;
  }
  if (timer) start_timer();
}

void GwEvents::set_channel(std::shared_ptr<PageChannel> channel) {
  std::lock_guard lock(mutex_);
  channel_ = std::move(channel);
  deliver(batcher_.flush(channel_ != nullptr));
}

EventSink GwEvents::sink() {
  return [weak = weak_from_this()](GwEvent event) {
    if (auto self = weak.lock()) self->emit(event);
  };
}

void GwEvents::start_timer() {
  auto timer = std::make_shared<asio::steady_timer>(strand_, gw_events_flush_delay);
  timer->async_wait([self = shared_from_this(), timer](std::error_code) {
    std::lock_guard lock(self->mutex_);
    self->deliver(self->batcher_.timer_fired(self->channel_ != nullptr));
  });
}

void GwEvents::deliver(detail::EventBatcher::Flush flush) {
  if (flush.dropped > 0) {
    PALV_WARN("gateway", "no page is listening for gateway events; dropping the held ones", {"events", flush.dropped});
  }
  if (flush.batches.empty()) return;
  for (auto& b : flush.batches) {
    // A page that takes batches more slowly than they come must not make the outbox grow
    // without bound: over the cap, batches are dropped until it has caught up.
    if (!outbox_.empty() && outbox_bytes_ + b.size() > outbox_cap_) {
      if (dropped_batches_++ == 0) {
        PALV_WARN("gateway", "the page is not taking gateway events fast enough; dropping new ones",
                  {"waiting_bytes", outbox_bytes_});
      }
      continue;
    }
    outbox_bytes_ += b.size();
    outbox_.emplace_back(channel_, std::move(b));
  }
  if (!sending_) {
    sending_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->drain(); });
  }
}

void GwEvents::drain() {
  std::pair<std::shared_ptr<PageChannel>, std::string> next;
  {
    std::lock_guard lock(mutex_);
    if (outbox_.empty() && dropped_batches_ > 0) {
      PALV_WARN("gateway", "the page caught up with gateway events; some were dropped",
                {"dropped_batches", dropped_batches_});
      std::string notice = "[";
      format_gw_event(GwEvent{"", std::string(gw_events_dropped_method), {{"batches", dropped_batches_}}}, notice);
      notice += ']';
      dropped_batches_ = 0;
      outbox_bytes_ += notice.size();
      outbox_.emplace_back(channel_, std::move(notice));
    }
    if (outbox_.empty()) {
      sending_ = false;
      return;
    }
    next = std::move(outbox_.front());
    outbox_.pop_front();
    outbox_bytes_ -= next.second.size();
  }
  // The next batch goes once the page has taken this one, whichever way `taken` comes.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto taken = [self = shared_from_this(), once] {
    if (once->exchange(true)) return;
    asio::post(self->strand_, [self] { self->drain(); });
  };
  try {
    if (auto st = next.first->send_text_then(std::move(next.second), taken); !st) {
      PALV_WARN("gateway", "failed to send gateway events to the webview", {"err", st.error()});
    }
  } catch (const std::exception& e) {
    PALV_WARN("gateway", "failed to send gateway events to the webview", {"err", std::string_view(e.what())});
    taken();
  }
}

}  // namespace palv::gateway
