#pragma once
// The history sync task: in cycles 30 s apart, copies the session lists and new event pages
// of every connected, compatible gateway into the history folder. It is the only writer of
// session folders and sends one gateway request at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "gateway/actor.hpp"
#include "gateway/live_hosts.hpp"

namespace palv::history {

inline constexpr std::chrono::seconds cycle_pause{30};
inline constexpr std::uint64_t p2p_page_bytes = 262144;
inline constexpr std::uint64_t local_page_bytes = 1048576;
inline constexpr std::chrono::milliseconds p2p_page_pause{250};
inline constexpr std::chrono::milliseconds local_page_pause{20};
inline constexpr std::chrono::seconds no_events_skip{600};
inline constexpr std::int64_t missing_method_code = -32601;
inline constexpr std::int64_t skip_session_code = -32001;

// What the task needs of the world; the program fills it from the GatewayManager.
struct HistorySyncEnv {
  // One gateway request (no page id, no wait_ms).
  std::function<asio::awaitable<gateway::ReplyValue>(std::string host_id, std::string method, nlohmann::json params)>
      request;
  // The hosts to copy this cycle: running and rated compatible or outdated.
  std::function<asio::awaitable<std::vector<gateway::LiveHost>>()> hosts;
  Clock* clock = &real_clock();
};

struct HostSyncError {
  enum class Kind { gateway_error, no_events_method, write_error } kind;
  std::string text;  // the GwError's display text, or the file error's text
};

// The events of a session.events reply newer than `last_seq`: objects whose `seq` is an
// unsigned integer above it, in array order.
std::vector<nlohmann::json> newer_events(const nlohmann::json& events, std::uint64_t last_seq);

// One pass over one host: its listing, the new pages of every session that moved on, then the
// marking of stored sessions its listing no longer names.
asio::awaitable<Result<void, HostSyncError>> sync_host(const HistorySyncEnv& env, const gateway::LiveHost& host);

// Sets unlisted_ms on the host's stored sessions that `listed` does not name.
Result<void, std::error_code> mark_unlisted_sessions(const std::string& host_id, const std::vector<std::string>& listed);

// Hosts whose gateway lacks session.events, with when it last said so.
using NoEventsHosts = std::map<std::string, Clock::time_point>;

// One cycle: reads the setting, then passes over each host in turn. Logs each pass's outcome.
asio::awaitable<void> history_sync_cycle(const HistorySyncEnv& env, NoEventsHosts& no_events_hosts);

// The task's body: cycles for ever, 30 s apart (the first at once).
asio::awaitable<void> history_sync_task(HistorySyncEnv env);

}  // namespace palv::history
