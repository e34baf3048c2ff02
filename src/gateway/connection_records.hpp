#pragma once
// The records a live connection keeps about its requests and subscriptions, shared by the
// actor's loop and the per-line step.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "gateway/errors.hpp"

namespace palv::gateway {

using ReplyValue = Result<nlohmann::json, GwError>;

// A session subscription the actor re-attaches after every reconnect.
struct SubscriptionRecord {
  nlohmann::json params;
  std::optional<std::string> page;
  std::optional<std::uint64_t> seq;
};
using Subscriptions = std::unordered_map<std::string, SubscriptionRecord>;

// A subscription the gateway detached for a passing reason, re-attached when `due`.
struct AttachRetry {
  std::uint64_t backoff_ms = 500;
  Clock::time_point due;
};
using AttachRetries = std::unordered_map<std::string, AttachRetry>;

// A request written (or about to be) whose reply is awaited.
struct PendingRequest {
  std::uint64_t wait_ms = 0;
  Clock::time_point sent_at;
  OneshotSender<ReplyValue> reply;
  std::string method;
};
using PendingRequests = std::unordered_map<std::uint64_t, PendingRequest>;

// A reply matched to its request and taken from the records, not yet handed to its caller:
// the connection hands it over once the line's step is done. A line carries one frame, so at
// most one reply.
struct MatchedReply {
  OneshotSender<ReplyValue> reply;
  ReplyValue value;
};

// Whole milliseconds of `d`, 0 when negative (an instant later than now).
inline std::uint64_t whole_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace palv::gateway
