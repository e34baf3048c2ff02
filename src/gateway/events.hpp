#pragma once
// Gateway events to the page: every connection's own events and the gateways' notifications,
// batched as JSON arrays of {host_id, method, params} and sent on the page's channel 16 ms
// after a batch's first event, or at once when it reaches 256 KiB. While no page has
// registered, events are held (up to 64 MiB) and sent on registration in batches of the
// normal size (closed at 256 KiB, so a batch passes it by its last event at most), in order.
// This is the one batching of events on their way to the page; the window sends what it is
// given. The rules of what is held, sent and dropped are in events_queue.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "gateway/events_queue.hpp"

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

// The page's channel: one call carries one JSON text (vouched: GwEvents wrote it) to the
// registered page, in call order. Called from GwEvents' strand only.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual Status send_text(std::string json) = 0;
  // Sends like send_text, then calls `taken` once, from any thread: when the page has been
  // handed the text, or when it is known that it never will be. GwEvents paces itself on it, so
  // that batches a slow page has not taken yet wait in GwEvents' outbox, under its cap, and not
  // in the window's queue. Here the text counts as taken once sent.
  virtual Status send_text_then(std::string json, std::function<void()> taken) {
    Status sent = send_text(std::move(json));
    taken();
    return sent;
  }
};

inline constexpr auto gw_events_flush_delay = std::chrono::milliseconds(16);
// Batches sent that the page has not been handed yet: past this GwEvents sends no more until
// the page takes some (a batch always goes when none is out). What waits beyond stays in
// GwEvents' outbox, under its cap; the page takes what is out in its next delivery.
inline constexpr std::size_t gw_events_in_flight_bytes = 1u << 20;

struct GwEventsLimits {
  std::size_t outbox_cap = gw_events_outbox_cap_bytes;
  std::size_t in_flight = gw_events_in_flight_bytes;
};

// The process's batcher, an actor: its state lives on its strand (in the client, over the
// gateway thread that runs the connections). Emitting from any thread formats the event on
// that thread and posts its text to the strand; nothing blocks on the page.
class GwEvents : public std::enable_shared_from_this<GwEvents> {
 public:
  static std::shared_ptr<GwEvents> create(asio::any_io_executor executor, GwEventsLimits limits = {});

  void emit(const GwEvent& event);        // gw_events_emit
  void emit_raw(std::string_view item);   // an event text made by format_gw_event
  void push(std::string bracketed);       // "[" + event text
  // Installs the page's channel in place of the previous one (which is sent nothing more) and
  // flushes what is held, ahead of every event emitted after this call.
  void set_channel(std::shared_ptr<PageChannel> channel);
  // A sink that pushes into this batcher (holds it weakly).
  EventSink sink();

 private:
  GwEvents(asio::any_io_executor executor, GwEventsLimits limits);
  // Strand only, from here on.
  void append(std::string_view bracketed);
  void timer_fired();
  void install(std::shared_ptr<PageChannel> channel);
  void taken(std::uint64_t channel_serial, std::size_t bytes);
  // Sends what waits, as far as the in-flight limit allows; logs what the queue reports.
  void send_more();

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  const std::size_t in_flight_limit_;
  detail::EventsQueue queue_;
  std::shared_ptr<PageChannel> channel_;
  std::uint64_t channel_serial_ = 0;  // which channel a taken signal is about
  std::size_t in_flight_bytes_ = 0;   // sent to the current channel, not taken yet
};

}  // namespace palv::gateway
