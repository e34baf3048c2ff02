#pragma once
// The deadline of one gateway request: 8 s plus the request's own wait_ms (at most 25 s),
// extended while a reply line is still arriving (until 3 s after the last bytes), never past
// 300 s after the start.

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace palv::gateway {

inline constexpr std::chrono::milliseconds request_base_deadline{8000};
inline constexpr std::uint64_t request_wait_cap_ms = 25000;
inline constexpr std::chrono::seconds request_hard_limit{300};
inline constexpr std::uint64_t arrival_grace_ms = 3000;
inline constexpr std::uint64_t timeout_figure_ms = 8000;

// params.wait_ms when params is an object and it is a non-negative integer (read from text,
// or built in C++ from a signed or unsigned integer); else 0. Not capped.
std::uint64_t params_wait_ms(const nlohmann::json& params);

struct RequestDeadline {
  Clock::time_point start;
  Clock::time_point hard_limit;
  Clock::time_point deadline;
};
RequestDeadline initial_deadline(Clock::time_point start, std::uint64_t wait_ms);

// What to do when the deadline fires at `now`: time out (none), or sleep on to the returned
// instant because a line is still arriving (`mid_frame`, bytes less than 3 s ago).
std::optional<Clock::time_point> extended_deadline(const RequestDeadline& d, Clock::time_point now,
                                                   std::uint64_t last_rx_ms, bool mid_frame,
                                                   std::uint64_t activity_now_ms);

}  // namespace palv::gateway
