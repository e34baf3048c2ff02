/*
 * Stamps each non-empty read with a monotonic time and notes whether it ended inside a line.
 */
#include "gateway/activity.hpp"

#include <chrono>

namespace palv::gateway {

std::uint64_t activity_clock_ms(const Clock& clock) {
  const auto since = clock.steady_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative reading counts as 0, so -5 and 0 both give 1.
  return static_cast<std::uint64_t>(ms < 0 ? 0 : ms) + 1;
}

void record_read(ActivityRecord& record, const Clock& clock, const char* bytes, std::size_t n) {
  if (n == 0) return;
  record.last_rx_ms.store(activity_clock_ms(clock), std::memory_order_relaxed);
  record.mid_frame.store(bytes[n - 1] != '\n', std::memory_order_relaxed);
}

}  // namespace palv::gateway
