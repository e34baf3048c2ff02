/*
 * Copies each host's session list and new events into the local history folder. The endless task
 * runs a cycle, which passes over the hosts one after another. A pass asks for the listing,
 * handles its entries in order and then marks stored sessions the listing did not name. A
 * session's State is read without a lock, carried through the page loop in memory and compared
 * with the disk again under the write lock before a page is stored. Gateway trouble ends the
 * host's pass, while a write failure ends only the session it hit.
 */
#include "history/sync.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/data_dir.hpp"
#include "core/logging.hpp"
#include "gateway/errors.hpp"
#include "gateway/frames.hpp"
#include "history/event_log.hpp"
#include "history/store.hpp"

namespace palv::history {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A clock set before the epoch gives 0. A plain cast of -1 would give 18446744073709551615, a time
// far in the future.
std::uint64_t now_ms(const Clock& clock) {
  const std::int64_t ms = clock.system_now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

HostSyncError gateway_failure(const gateway::GwError& error) {
  return {HostSyncError::Kind::gateway_error, gateway::gw_error_display(error)};
}

HostSyncError write_failure(const std::error_code& error) {
  return {HostSyncError::Kind::write_error, file_error_text(error)};
}

// Gives none for failures that are not an RPC reply. None equals no code, so the comparisons in
// fetch_pages send such failures on to the general gateway error.
std::optional<std::int64_t> rpc_code(const gateway::GwError& error) {
  if (const auto* rpc = std::get_if<gateway::GwRpc>(&error)) return rpc->code;
  return std::nullopt;
}

// A state read from a session's folder belongs to the pair it names; ids that sanitise alike
// share a folder, and one chat's log must never receive another's events.
bool is_foreign(const State& state, const std::string& host_id, const std::string& session_id) {
  return state.host_id != host_id || state.session_id != session_id;
}

// Both members empty means the pass goes on, whether the session was copied, had nothing new or
// was skipped. Initialisers follow the member order, so a write failure goes in the second place.
struct SessionOutcome {
  std::optional<HostSyncError> end_pass;     // ends the whole pass (gateway trouble)
  std::optional<HostSyncError> write_error;  // this session could not be written; others go on
};

// Fetches and stores the session's pages while they hold newer events.
asio::awaitable<SessionOutcome> fetch_pages(const HistorySyncEnv& env, const gateway::LiveHost& host,
                                            const fs::path& dir, State copy) {
  const std::uint64_t page_bytes = host.p2p ? p2p_page_bytes : local_page_bytes;
  const auto page_pause = host.p2p ? Clock::duration(p2p_page_pause) : Clock::duration(local_page_pause);
  for (;;) {
    // The request continues from the last stored page: after_seq filters by position, and offset
    // repeats the next_offset of the previous reply, or null when there was none.
    Json params = {{"after_seq", copy.last_seq},
                   {"max_bytes", page_bytes},
                   {"offset", copy.next_offset ? Json(*copy.next_offset) : Json(nullptr)},
                   {"session_id", copy.session_id}};
    auto reply = co_await env.request(host.host_id, "session.events", std::move(params));
    if (!reply) {
      // A missing method concerns the whole host and ends its pass. The skip code concerns this
      // session alone, so the pass goes on. Other failures end the pass as gateway errors.
      const auto code = rpc_code(reply.error());
      if (code == missing_method_code) co_return SessionOutcome{HostSyncError{HostSyncError::Kind::no_events_method, {}}, {}};
      if (code == skip_session_code) co_return SessionOutcome{};
      co_return SessionOutcome{gateway_failure(reply.error()), {}};
    }
    const Json& result = reply.value();
    const Json empty = Json::array();
    const Json* events = &empty;
    if (result.is_object()) {
      if (auto it = result.find("events"); it != result.end()) events = &*it;
    }
    std::vector<Json> kept = newer_events(*events, copy.last_seq);
    // Ends the loop even when the reply says there is more: the position would not move, and the
    // next request would be the same one again.
    if (kept.empty()) co_return SessionOutcome{};
    // The position is the last kept event's, in the page's order: the largest seq of a page
    // sent out of order would skip its events that come later. Every kept event is newer than
    // the stored position, so it never goes back.
    const std::uint64_t top = std::max(copy.last_seq, *gateway::unsigned_member(kept.back(), "seq"));

    {
      // Nothing in this block awaits, so the lock is not held while a request or a pause is
      // pending. It is taken anew for each page.
      auto guard = lock_history_writes();
      if (!guard) co_return SessionOutcome{{}, write_failure(guard.error())};
      const auto on_disk = load_history_state(dir);
      // No state on disk counts as length 0, which matches a session never stored before. If the
      // copy was read with gz_len 500 and the folder was cleared meanwhile, 0 differs from 500 and
      // the page is dropped.
      const std::uint64_t disk_len = on_disk ? on_disk->gz_len : 0;
      if (is_forgotten_session(host.host_id, copy.session_id) || disk_len != copy.gz_len ||
          (on_disk && is_foreign(*on_disk, host.host_id, copy.session_id))) {
        co_return SessionOutcome{};  // forgotten, cleared or changed since the copy was read
      }
      // Folders are made only after the check above, so a session forgotten during the request
      // does not get its folder back.
      if (auto made = create_private_folders(dir); !made) co_return SessionOutcome{{}, write_failure(made.error())};
      State next = copy;
      // The log is written before the state that covers it. If either step fails, state.json still
      // names the old position and a later pass asks for this page again.
      if (auto appended = append_history_page(dir, next, kept); !appended) {
        co_return SessionOutcome{{}, write_failure(appended.error())};
      }
      next.last_seq = top;
      next.next_offset = gateway::unsigned_member(result, "next_offset");
      next.synced_at_ms = now_ms(*env.clock);
      if (auto saved = save_history_state(dir, next); !saved) co_return SessionOutcome{{}, write_failure(saved.error())};
      // The stored state becomes the copy, so the next round requests from the new position and
      // compares the disk with the new length.
      copy = std::move(next);
    }
    // Only a boolean true under "more" continues. The object test comes first because find would
    // not apply to another kind of reply.
    const auto more = result.is_object() ? result.find("more") : result.end();
    if (!result.is_object() || more == result.end() || !more->is_boolean() || !more->get<bool>()) co_return SessionOutcome{};
    co_await env.clock->sleep_for(page_pause);
  }
}

// One element of the listing.
asio::awaitable<SessionOutcome> sync_session(const HistorySyncEnv& env, const gateway::LiveHost& host,
                                             const Json& entry, std::vector<std::string>& listed) {
  if (!entry.is_object()) co_return SessionOutcome{};
  auto id_it = entry.find("id");
  if (id_it == entry.end() || !id_it->is_string()) co_return SessionOutcome{};
  const std::string id = id_it->get<std::string>();
  // Recorded before any of the skips below, so a session that is listed but not copied is still
  // not marked as unlisted.
  listed.push_back(id);
  // An empty id would name the host's folder itself.
  if (id.empty() || host.host_id.empty()) co_return SessionOutcome{};
  // Saves a request for a forgotten session. The check that counts is the one fetch_pages makes
  // under the lock, since the session can be forgotten after this point.
  if (is_forgotten_session(host.host_id, id)) co_return SessionOutcome{};
  const std::optional<std::uint64_t> listed_seq = gateway::unsigned_member(entry, "last_seq");
  const fs::path dir = history_session_dir(host.host_id, id);
  State copy;
  if (auto loaded = load_history_state(dir)) {
    if (is_foreign(*loaded, host.host_id, id)) {
      PALV_WARN("history", "local history skips a chat whose folder holds another chat",
                {"host_id", host.host_id}, {"session_id", id}, {"path", dir.string()});
      co_return SessionOutcome{};
    }
    copy = std::move(*loaded);
  } else {
    copy.host_id = host.host_id;
    copy.session_id = id;
  }
  // Must be worked out before the next two lines overwrite what it compares. A session that was
  // marked unlisted and is listed again counts as changed even when its entry is the same.
  const bool changed = copy.meta != entry || copy.unlisted_ms.has_value();
  copy.meta = entry;
  copy.unlisted_ms.reset();
  // With 42 listed and 40 stored, pages after 40 are fetched, and the new entry is saved along
  // with the first of them. An entry without a usable last_seq fetches nothing.
  if (listed_seq && *listed_seq > copy.last_seq) co_return co_await fetch_pages(env, host, dir, std::move(copy));
  // With gz_len 0 there is no log, so a listing entry alone creates no state file. Saving also
  // needs an existing folder, which a stored log implies.
  if (changed && copy.gz_len != 0) {
    auto guard = lock_history_writes();
    if (!guard) co_return SessionOutcome{{}, write_failure(guard.error())};
    if (auto saved = save_history_state(dir, copy); !saved) co_return SessionOutcome{{}, write_failure(saved.error())};
  }
  co_return SessionOutcome{};
}

}  // namespace

// With last_seq 10, events numbered 9, 10 and 12 leave only 12. Elements without an unsigned seq
// are dropped, and a value that is not an array gives an empty list.
std::vector<Json> newer_events(const Json& events, std::uint64_t last_seq) {
  std::vector<Json> kept;
  if (!events.is_array()) return kept;
  for (const Json& e : events) {
    const auto seq = gateway::unsigned_member(e, "seq");
    if (!seq || *seq <= last_seq) continue;
    kept.push_back(e);
  }
  return kept;
}

Result<void, std::error_code> mark_unlisted_sessions(const std::string& host_id, const std::vector<std::string>& listed) {
  const fs::path host_dir = history_host_dir(host_id);
  std::error_code ec;
  fs::directory_iterator it(host_dir, ec), end;
  // A host folder that cannot be opened, such as one not yet created, has nothing to mark and is
  // no error.
  if (ec) return {};
  const std::set<std::string> names(listed.begin(), listed.end());
  auto guard = lock_history_writes();
  if (!guard) return Err{guard.error()};
  const std::uint64_t now = now_ms(real_clock());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    auto state = load_history_state(dir);
    // The host id is compared because different hosts can share a folder: "a.b" and "a:b" both
    // become "a_b". A session already marked keeps its first time.
    if (!state || state->host_id != host_id || state->unlisted_ms || names.count(state->session_id)) continue;
    state->unlisted_ms = now;
    if (auto saved = save_history_state(dir, *state); !saved) return saved;
  }
  return {};
}

asio::awaitable<Result<void, HostSyncError>> sync_host(const HistorySyncEnv& env, const gateway::LiveHost& host) {
  auto reply = co_await env.request(host.host_id, "session.list", Json::object());
  if (!reply) co_return Err{gateway_failure(reply.error())};
  const Json& result = reply.value();
  const Json empty = Json::array();
  const Json* sessions = &empty;
  if (result.is_object()) {
    if (auto it = result.find("sessions"); it != result.end() && it->is_array()) sessions = &*it;
  }
  std::vector<std::string> listed;
  std::optional<HostSyncError> first_write_error;
  // Entries are passed on by reference across awaits. They stay valid because the reply lives in
  // this coroutine's frame until the pass ends.
  for (const Json& entry : *sessions) {
    SessionOutcome outcome = co_await sync_session(env, host, entry, listed);
    // Returns before the marking below: the list is incomplete here, and sessions not yet reached
    // would be marked as unlisted.
    if (outcome.end_pass) co_return Err{std::move(*outcome.end_pass)};
    // One session's unwritable folder does not hold back the host's other sessions.
    if (outcome.write_error && !first_write_error) first_write_error = std::move(outcome.write_error);
  }
  // Runs even after a session's write error, because the list is complete by then. A failure here
  // is reported in place of that earlier error.
  if (auto marked = mark_unlisted_sessions(host.host_id, listed); !marked) co_return Err{write_failure(marked.error())};
  if (first_write_error) co_return Err{std::move(*first_write_error)};
  co_return Result<void, HostSyncError>{};
}

asio::awaitable<void> history_sync_cycle(const HistorySyncEnv& env, NoEventsHosts& no_events_hosts) {
  // Read once per cycle, so switching copying off takes effect at the next cycle and does not stop
  // one already running.
  if (!load_history_settings()) co_return;
  const std::vector<gateway::LiveHost> hosts = co_await env.hosts();
  for (const gateway::LiveHost& host : hosts) {
    if (auto it = no_events_hosts.find(host.host_id); it != no_events_hosts.end()) {
      // A host noted at second 100 is left alone until second 700. Steady time keeps changes of
      // the system clock from stretching or cutting the wait.
      if (env.clock->steady_now() - it->second < no_events_skip) continue;
    }
    auto outcome = co_await sync_host(env, host);
    if (outcome) {
      // Only a pass without error removes the note. After other errors an expired note stays, but
      // it no longer holds the host back.
      no_events_hosts.erase(host.host_id);
      continue;
    }
    const HostSyncError& error = outcome.error();
    switch (error.kind) {
      case HostSyncError::Kind::no_events_method:
        PALV_INFO("history", "gateway has no session.events; local history skips it", {"host_id", host.host_id});
        no_events_hosts[host.host_id] = env.clock->steady_now();
        break;
      case HostSyncError::Kind::gateway_error:
        PALV_DEBUG("history", "local history sync stopped", {"host_id", host.host_id}, {"err", error.text});
        break;
      case HostSyncError::Kind::write_error:
        PALV_WARN("history", "local history could not write", {"host_id", host.host_id}, {"err", error.text});
        break;
    }
  }
}

// Takes env by value, so the references the inner coroutines hold point into this frame. The pause
// starts when a cycle ends, so a long cycle delays the next one.
asio::awaitable<void> history_sync_task(HistorySyncEnv env) {
  NoEventsHosts no_events_hosts;
  for (;;) {
    co_await history_sync_cycle(env, no_events_hosts);
    co_await env.clock->sleep_for(cycle_pause);
  }
}

}  // namespace palv::history
