#pragma once
// Durations and instants built from numbers that come from outside (a site's poll interval, a
// peer's timeout in milliseconds): converting a large count to the steady clock's nanoseconds,
// or adding it to now, overflows and turns a long wait into none at all. These helpers
// saturate instead: every result stays below `max_wait`, and a deadline never wraps.

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace palv {

// The longest wait the helpers produce: about 100 years, so that now + max_wait stays far
// inside the steady clock's range (signed 64-bit nanoseconds, about 292 years).
inline constexpr std::chrono::seconds max_wait{std::chrono::hours(24) * 36'525};

// `count` seconds, capped at max_wait.
constexpr std::chrono::nanoseconds saturating_seconds(std::uint64_t count) noexcept {
  constexpr auto cap = static_cast<std::uint64_t>(max_wait.count());
  return std::chrono::seconds(static_cast<std::int64_t>(count < cap ? count : cap));
}

// `count` milliseconds, capped at max_wait; negative counts are zero.
constexpr std::chrono::nanoseconds saturating_milliseconds(std::int64_t count) noexcept {
  constexpr std::int64_t cap = max_wait.count() * 1000;
  if (count <= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::milliseconds(count < cap ? count : cap);
}

// a + b without wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// `now` + `wait` with the wait capped at max_wait (negative waits count as zero), and the sum
// capped at the clock's largest instant.
template <typename Clock, typename Duration, typename Rep, typename Period>
constexpr std::chrono::time_point<Clock, Duration> saturating_deadline(
    std::chrono::time_point<Clock, Duration> now, std::chrono::duration<Rep, Period> wait) noexcept {
  using Point = std::chrono::time_point<Clock, Duration>;
  if (wait <= wait.zero()) return now;
  using Common = std::common_type_t<std::chrono::duration<Rep, Period>, std::chrono::seconds>;
  const auto capped = std::chrono::duration_cast<Duration>(wait >= max_wait ? Common(max_wait) : Common(wait));
  if (now.time_since_epoch() > Point::max().time_since_epoch() - capped) return Point::max();
  return now + capped;
}

}  // namespace palv
