#pragma once
// The messages waiting for the page's next delivery (see the desktop runner's WebPage): a JSON
// array being written, and the taken signals of the messages in it, kept until the page is
// handed them. Senders that pace themselves on the signals (the gateway events, a terminal's
// output) bound what they have out here themselves. Not thread-safe: its owner locks.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "framework/page.hpp"

namespace palv::fw {

class PendingBatch {
 public:
  // Appends one message's rendering, keeping its signal (if any) with it.
  void add(std::string_view line, TakenSignal taken);

  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  struct Taken {
    std::string text;                  // the closed JSON array
    std::vector<TakenSignal> signals;  // of the messages in it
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
