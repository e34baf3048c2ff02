#pragma once
// One line from the gateway as a live connection handles it, in plain code that can run
// alone: read with the strict reader (a line that does not parse is warned about and dropped),
// notifications tracked against the subscriptions and handed to the event sink, replies
// matched to the requests that wait for them. Nothing a line holds ends the connection, and a
// line never adds entries to the connection's records: it only updates or removes them.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "gateway/connection_records.hpp"
#include "gateway/events.hpp"

namespace palv::gateway {

// The parts of a live connection that one line may read or change.
struct LineState {
  const std::string& host_id;
  const EventSink& sink;
  Subscriptions& subscriptions;
  AttachRetries& attach_retries;
  std::unordered_set<std::string>& attached;
  PendingRequests& pending;
  std::optional<std::uint64_t> ping_outstanding;
};

// What a line of the live connection gave besides its changes to the records: the reply to
// the outstanding health ping (which the caller rates), or the reply matched to a waiting
// request (which the caller hands over; the step wakes no one).
struct LineStepOutcome {
  std::optional<nlohmann::json> pong;
  std::optional<MatchedReply> reply;
};

// The line's value: none for a blank line (skipped silently) or one that does not parse
// (warned when `warn_unparseable`). Text that is not valid UTF-8 is repaired first (invalid
// bytes become U+FFFD).
std::optional<nlohmann::json> read_gateway_frame(const std::string& host_id, std::string& text,
                                                 bool warn_unparseable = true);

// Handles one line of a live connection.
LineStepOutcome gateway_line_step(LineState& state, std::string& text, Clock::time_point now);

// Handles one line during the handshake: notifications go to the sink; returns the frame when
// it is the reply with `expected_id`, none for anything else.
std::optional<nlohmann::json> handshake_line_step(const std::string& host_id, const EventSink& sink,
                                                  std::string& text, std::uint64_t expected_id);

// Notes what a notification says about a subscription: its last sequence number, a detach for
// good (the record goes) or for now (a re-attach is scheduled 500 ms from `now`).
void track_subscription_event(Subscriptions& subscriptions, AttachRetries& attach_retries, const std::string& method,
                              const nlohmann::json& params, Clock::time_point now);

inline constexpr std::uint64_t attach_retry_start_ms = 500;
inline constexpr std::uint64_t attach_retry_ceiling_ms = 8000;

}  // namespace palv::gateway
