#pragma once
// What GwEvents holds for the page, without time or threads: the batch being collected, the
// closed batches waiting to be sent (or held while no page listens), and the latest connection
// events of every host kept from batches that had to be dropped. GwEvents, its only owner,
// calls it from its strand.
//
// A batch closes when it reaches 256 KiB after an append, when the 16 ms timer fires while a
// page listens, or when a page registers. While no page listens, batches are held (up to
// 64 MiB, then all dropped); once one does, the page gets them one batch at a time as it takes
// them. Past the outbox cap a page that takes batches slowly loses whole batches until it has
// caught up, but never a connection event: the latest of each kind per host is kept and sent
// with the notice "gateway.events_dropped", after which the page asks again for the rest.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace palv::gateway {

inline constexpr std::size_t gw_events_flush_bytes = 262'144;
inline constexpr std::size_t gw_events_hold_cap_bytes = 67'108'864;
// Batches waiting for a page that takes them slowly: a batch that would take them past this is
// dropped, and so is every later one until the page has caught up. A single batch always goes.
inline constexpr std::size_t gw_events_outbox_cap_bytes = 33'554'432;

// The item the page gets once it has caught up after batches were dropped: it names no host and
// says how many batches were lost, so that the page asks again for what it follows.
inline constexpr std::string_view gw_events_dropped_method = "gateway.events_dropped";

// The connection's own events, which the page cannot ask for again.
bool is_connection_event(std::string_view method);

namespace detail {

// The host id and method of a bracketed event text ("[" + event text) as they are written in
// it, when its method is a connection event; none for any other event.
std::optional<std::string_view> connection_event_key(std::string_view bracketed);

struct ClosedBatch {
  std::string text;  // "[" ... "]"
  std::size_t events = 0;
};

class EventsQueue {
 public:
  explicit EventsQueue(std::size_t outbox_cap = gw_events_outbox_cap_bytes) : outbox_cap_(outbox_cap) {}

  // Appends "[" + one event text. True when no timer is pending: the caller starts the 16 ms one.
  [[nodiscard]] bool push(std::string_view bracketed);
  // The 16 ms timer's end: with a page the batch closes; without, what is held is checked
  // against the hold cap.
  void timer_fired();
  // A page listens from now on (for good): the collecting batch closes, and what was held is
  // the page's to take, in order.
  void page_listens();

  // The next batch to send, if any: null when nothing waits. Once the page has caught up after
  // batches were dropped, that is the kept connection events with the notice.
  const ClosedBatch* next();
  // Takes the batch next() showed.
  ClosedBatch take_next();

  // Events dropped over the hold cap since the last call (for the caller's warning).
  std::size_t take_dropped_held() { return std::exchange(dropped_held_, 0); }
  // For the caller's warnings: the outbox's size when it began to overflow, and the number of
  // batches dropped once the page has caught up (the notice queued); each reported once.
  std::optional<std::size_t> take_overflow_started() { return std::exchange(overflow_started_, std::nullopt); }
  std::optional<std::size_t> take_caught_up() { return std::exchange(caught_up_, std::nullopt); }

  // The length of the one array all held events would make ("[" and the separating commas
  // counted, not the closing "]"), as the hold cap counts it.
  std::size_t held_bytes() const;
  std::size_t collecting_events() const { return collecting_events_; }
  std::size_t waiting_bytes() const { return waiting_bytes_; }

 private:
  struct KeptEvent {
    std::uint64_t order = 0;
    std::string text;  // the event text, without the "["
  };
  struct Batch {
    ClosedBatch closed;
    // Copies of its connection events (host id and method as written, then the event text).
    std::vector<std::pair<std::string, std::string>> connection_events;
  };

  void close_collecting();
  void add_closed(Batch batch);
  void drop(Batch& batch);
  void check_hold_cap();
  // The kept connection events, in the order they were pushed, and the notice when batches
  // were dropped; queued in front of everything.
  void queue_kept(bool with_notice);

  std::string collecting_;  // "[" and the events so far, no "]"; empty when none
  std::size_t collecting_events_ = 0;
  std::vector<std::pair<std::string, std::string>> collecting_connection_;
  // Room a new batch starts with: the size the last one reached, so that a flood fills its
  // batches without growing them step by step, while a trickle keeps small ones.
  std::size_t start_capacity_ = 256;
  bool timer_pending_ = false;
  bool page_listens_ = false;

  std::deque<Batch> waiting_;
  std::size_t waiting_bytes_ = 0;
  const std::size_t outbox_cap_;

  // Dropping batches until the page has caught up (the outbox has been sent whole).
  bool overflowing_ = false;
  std::size_t dropped_batches_ = 0;
  std::optional<std::size_t> overflow_started_;
  std::optional<std::size_t> caught_up_;
  std::size_t dropped_held_ = 0;
  std::unordered_map<std::string, KeptEvent> kept_;  // by host id and method
  std::uint64_t next_order_ = 0;
};

}  // namespace detail
}  // namespace palv::gateway
