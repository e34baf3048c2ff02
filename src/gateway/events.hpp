#pragma once
// Gateway events to the page: every connection's own events and the gateways' notifications,
// batched as JSON arrays of {host_id, method, params} and sent on the page's channel 16 ms
// after a batch's first event, or at once when it reaches 256 KiB. While no page has
// registered, events are held (up to 64 MiB) and sent on registration in batches of the
// normal size, in order.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace palv::gateway {

struct GwEvent {
  std::string host_id;
  std::string method;
  nlohmann::json params;
  // When not empty: the compact text of `params`, byte for byte what to_compact writes for it
  // (a gateway line's own bytes), written out instead of `params`.
  std::string params_text{};
};

// The shared callable through which a connection hands an event on. Any thread.
using EventSink = std::function<void(GwEvent)>;

// Builds a GwEvent from copies of host_id and method and hands it to the sink.
void emit_gateway_event(const EventSink& sink, std::string_view host_id, std::string_view method,
                        nlohmann::json params);
// Appends {"host_id":H,"method":M,"params":P} (compact) to `out`.
void format_gw_event(const GwEvent& event, std::string& out);

// The page's channel: one call carries one JSON text to the registered page, in call order.
// Called from GwEvents' sender only (never under its lock, never on an actor's turn).
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual Status send_text(std::string json) = 0;
  // Sends like send_text, then calls `taken` once: when the page has taken the text in, or when
  // it is known that it never will. GwEvents sends its next batch only then, so that batches a
  // slow page has not taken yet wait in GwEvents' outbox, under its cap, and not in the page's
  // own queue. Here the text counts as taken once sent.
  virtual Status send_text_then(std::string json, std::function<void()> taken) {
    Status sent = send_text(std::move(json));
    taken();
    return sent;
  }
};

inline constexpr auto gw_events_flush_delay = std::chrono::milliseconds(16);
inline constexpr std::size_t gw_events_flush_bytes = 262'144;
inline constexpr std::size_t gw_events_hold_cap_bytes = 67'108'864;
// Batches waiting for a page that takes them slowly: past this many bytes, further batches are
// dropped (with a warning) until the page has caught up. A single batch always goes out.
inline constexpr std::size_t gw_events_outbox_cap_bytes = 33'554'432;

// The item the page gets once it has caught up after batches were dropped: it names no host and
// says how many batches were lost, so that the page fetches again what it follows.
inline constexpr std::string_view gw_events_dropped_method = "gateway.events_dropped";

namespace detail {

// The batching state without locking or time: what to send, hold or drop.
class EventBatcher {
 public:
  struct Push {
    bool flush_now = false;    // the batch reached the threshold
    bool start_timer = false;  // no flush was pending: start the 16 ms one
  };
  struct Flush {
    std::vector<std::string> batches;  // closed JSON arrays, in order
    std::size_t dropped = 0;           // events dropped over the hold cap
  };

  // `bracketed` is "[" followed by one event text.
  Push push(std::string_view bracketed);
  Flush flush(bool has_channel);
  // The delayed flush: clears the pending mark, then flushes.
  Flush timer_fired(bool has_channel);

  std::size_t held_bytes() const { return buffer_.size(); }
  std::size_t count() const { return count_; }

 private:
  // The batch being collected (with no page, every event held), no closing "]".
  std::string buffer_;
  // Room a new batch starts with: the size the last one reached, so that a flood fills its
  // batches without growing them step by step, while a trickle keeps small ones.
  std::size_t start_capacity_ = 256;
  std::size_t count_ = 0;
  bool flush_scheduled_ = false;
};

}  // namespace detail

// The process's batcher. Thread-safe; pushes never block on the page: batches are handed to a
// sender on `executor` that calls the channel one batch at a time, in order.
class GwEvents : public std::enable_shared_from_this<GwEvents> {
 public:
  static std::shared_ptr<GwEvents> create(asio::any_io_executor executor,
                                          std::size_t outbox_cap = gw_events_outbox_cap_bytes);

  void emit(const GwEvent& event);          // gw_events_emit
  void emit_raw(std::string_view item);     // an event text made by format_gw_event
  void push(std::string_view bracketed);    // "[" + event text
  // Installs the page's channel in place of the previous one and flushes what is held.
  void set_channel(std::shared_ptr<PageChannel> channel);
  // A sink that pushes into this batcher (holds it weakly).
  EventSink sink();

 private:
  GwEvents(asio::any_io_executor executor, std::size_t outbox_cap);
  void deliver(detail::EventBatcher::Flush flush);  // lock held
  void start_timer();
  // Sends the next batch of the outbox; the page's taking it sends the one after.
  void drain();

  asio::strand<asio::any_io_executor> strand_;
  std::mutex mutex_;
  detail::EventBatcher batcher_;
  std::shared_ptr<PageChannel> channel_;
  std::deque<std::pair<std::shared_ptr<PageChannel>, std::string>> outbox_;
  std::size_t outbox_bytes_ = 0;
  const std::size_t outbox_cap_;
  std::size_t dropped_batches_ = 0;  // since the outbox last overflowed
  bool sending_ = false;             // a batch is with the page, or a drain is due
};

}  // namespace palv::gateway
