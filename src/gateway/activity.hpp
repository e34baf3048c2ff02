#pragma once
// Receive activity of one host: when bytes last arrived from its gateway and whether a line was
// still arriving. Written by the connection's reader, read lock-free by requests (to extend a
// deadline while a long reply streams in) and by the health check.

#include <atomic>
#include <cstdint>

#include "core/clock.hpp"

namespace palv::gateway {

struct ActivityRecord {
  std::atomic<std::uint64_t> last_rx_ms{0};  // 0: nothing read yet
  std::atomic<bool> mid_frame{false};
};

// Whole milliseconds of the clock's monotonic time, plus 1 so that no reading is 0.
std::uint64_t activity_clock_ms(const Clock& clock);

// Records one read that delivered `bytes` (nothing is recorded for an empty read).
void record_read(ActivityRecord& record, const Clock& clock, const char* bytes, std::size_t n);

}  // namespace palv::gateway
