#pragma once
// The messages waiting for the page's next batch (see the desktop runner's WebPage): a JSON
// array being written, and the taken signals of the messages in it.
//
// While the page runs a batch, a message with a taken signal counts as taken at once as long
// as what waits is under `next_batch_budget_bytes`: a sender that paces itself on the signals (a
// flood of gateway events, one 256 KiB batch at a time) then fills the page's next batch up to
// about that size instead of handing it one batch per round trip, so that the page takes a
// flood in fewer, larger steps. Past the budget the signals are kept with their messages and
// released once the page is handed them; so what waits here stays within the budget
// and one message. Not thread-safe: its owner locks.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "framework/page.hpp"

namespace palv::fw {

inline constexpr std::size_t next_batch_budget_bytes = 768u << 10;

class PendingBatch {
 public:
  // Appends one message's rendering. Returns `taken` when it counts as taken at once (the
  // caller releases it outside its lock), else keeps it and returns null.
  [[nodiscard]] TakenSignal add(std::string_view line, TakenSignal taken, bool page_busy);

  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  struct Taken {
    std::string text;                  // the closed JSON array
    std::vector<TakenSignal> signals;  // of the messages in it, still kept
  };
  // What waits, leaving this empty.
  Taken take();
  // Forgets what waits; its signals are handed to `dropped` (released by the caller).
  void clear(std::vector<TakenSignal>& dropped);

 private:
  std::string text_;  // "[" and the messages, without its "]"
  std::vector<TakenSignal> signals_;
};

}  // namespace palv::fw
