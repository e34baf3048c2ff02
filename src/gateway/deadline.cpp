/*
 * Computes when a gateway request gives up: the first deadline comes from the capped wait, and
 * each time it fires the second function either ends the request or moves the deadline on.
 */
#include "gateway/deadline.hpp"

#include <algorithm>

#include "gateway/frames.hpp"

namespace palv::gateway {

std::uint64_t params_wait_ms(const nlohmann::json& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("wait_ms");
  if (it == params.end()) return 0;
  return non_negative_integer(*it).value_or(0);  // negative, fractional or not a number: none
}

RequestDeadline initial_deadline(Clock::time_point start, std::uint64_t wait_ms) {
  // Capping comes before the conversion, so a huge wait_ms cannot overflow the signed duration:
  // 60000 becomes 25000, a deadline 33 s after start.
  const auto wait = std::chrono::milliseconds(std::min(wait_ms, request_wait_cap_ms));
  return RequestDeadline{start, start + request_hard_limit, start + request_base_deadline + wait};
}

std::optional<Clock::time_point> extended_deadline(const RequestDeadline& d, Clock::time_point now,
                                                   std::uint64_t last_rx_ms, bool mid_frame,
                                                   std::uint64_t activity_now_ms) {
  if (now >= d.hard_limit) return std::nullopt;
  if (!mid_frame || last_rx_ms == 0) return std::nullopt;
  // A last_rx_ms ahead of activity_now_ms counts as 0 elapsed instead of wrapping around. With
  // 1000 ms elapsed, the next deadline is now + 2000 ms.
  const std::uint64_t elapsed = activity_now_ms > last_rx_ms ? activity_now_ms - last_rx_ms : 0;
  if (elapsed >= arrival_grace_ms) return std::nullopt;
  const auto next = now + std::chrono::milliseconds(arrival_grace_ms - elapsed);
  return std::min(next, d.hard_limit);
}

}  // namespace palv::gateway
