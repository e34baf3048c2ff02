#pragma once
// The stand-in gateway's state: sessions and their event logs, workspaces, jobs and the
// smaller stores of each method family, kept in the data directory so that a restart finds
// them again. Everything runs on the one thread of the server's io_context: no locks.

#include "gw/options.hpp"
#include "gw/rpc.hpp"
#include "gw/store.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palv::testkit::gw {

// The far end of a connection that left the line protocol for binary frames (a terminal
// stream): every byte that arrives after the request line, and the connection's end.
class RawPeer {
 public:
  virtual ~RawPeer() = default;
  virtual void on_bytes(std::string_view bytes) = 0;
  virtual void on_end() = 0;
};

// What the protocol server offers the method handlers: its connections and subscriptions.
class Link {
 public:
  virtual ~Link() = default;
  virtual const json& scenario() const = 0;
  virtual const std::string& version() const = 0;
  // Writes a notification to one connection.
  virtual void notify(int connection, const std::string& method, json params) = 0;
  // Sends `event` {subscription_id, event, seq} to every subscription of the session.
  virtual void deliver(const std::string& session_id, const json& envelope) = 0;
  virtual void subscribe(const std::string& subscription_id, const std::string& session_id,
                         int connection) = 0;
  virtual void unsubscribe(const std::string& subscription_id) = 0;
  // Sends `detached` with `reason` to every subscription of the session and drops them.
  virtual void detach_session(const std::string& session_id, const std::string& reason) = 0;
  // Terminal streams: from now on the connection's bytes go to `peer` (bytes that came
  // behind the request line included); raw bytes are written in order with the replies.
  // Only for a connection whose request named a method for which takes_over_connection().
  virtual void take_over(int connection, std::shared_ptr<RawPeer> peer) = 0;
  virtual void write_raw(int connection, std::string bytes) = 0;
  virtual void close_connection(int connection) = 0;
};

// Methods whose reply turns the connection into a terminal stream.
bool takes_over_connection(std::string_view method);

struct TurnControl;

// One chat. `record` holds the stored members of the session record the page reads; the
// event log, the items and the pending approvals are what snapshots and replays are made of.
struct Session {
  json record = json::object();
  std::vector<json> events;                  // envelopes {seq, at_ms, payload}, rising seq
  std::uint64_t last_seq = 0;
  json items = json::array();                // {item_id, turn_id, payload, streaming, ...}
  json pending = json::object();             // approval id -> request
  // Messages between chats, their receipts and reception changes, in order:
  // {message (the event's payload), at_ms, after_items (the number of items before it)}.
  json messages = json::array();
  bool listed = false;                       // false: made by a bare attach, never stored
  std::shared_ptr<TurnControl> turn;         // the running turn, when one runs
};

class Gateway {
 public:
  Gateway(asio::io_context& io, const Settings& settings, Link& link);
  ~Gateway();

  asio::io_context& io() { return io_; }
  Link& link() { return link_; }
  const Settings& settings() const { return settings_; }
  const std::string& data_dir() const { return settings_.data_dir; }
  // The folder every workspace lies under, resolved (no symlinks, no "..").
  const std::string& workspace_root() const { return workspace_root_; }

  // Loads what the data directory holds and seeds what the scenario names.
  void load(const json& scenario);
  // Takes what a (new) scenario names: sessions with their events, workspaces, echo pace.
  void seed(const json& scenario);
  // Writes every changed file now (before a restart or exit).
  void flush();

  // Sessions.
  Session* find(const std::string& id);
  Session& require(const std::string& id);  // throws Failure code_not_found
  Session& legacy_session(const std::string& id);  // made on demand for bare attaches
  Session& create_session(json record);
  void erase_session(const std::string& id);
  std::map<std::string, Session>& sessions() { return sessions_; }
  std::string new_id(const std::string& prefix);

  // Appends an event with the next seq of the session, applies it to the session's items,
  // approvals and record, journals it and then delivers it to the subscriptions: an event a
  // client holds is never lost with a killed process, nor its seq given again. Returns the seq.
  std::uint64_t append(const std::string& session_id, json payload);
  // Appends an envelope as given (the control socket's `event`): seq taken from it when it
  // has a larger one. Returns the seq.
  std::uint64_t append_raw(const std::string& session_id, json event,
                           std::optional<std::uint64_t> seq);
  // The session record as the page reads it (stored members plus derived ones).
  json session_record(const std::string& id, const Session& session) const;
  // Marks the session's file and the session list changed.
  void touch(const std::string& session_id);

  // The session list's long-poll cursor and its waiters.
  std::uint64_t list_version() const { return list_version_; }
  asio::awaitable<void> wait_list_change(std::uint64_t seen, std::chrono::milliseconds limit);

  // The gateway-wide store (workspaces, settings, jobs, skills, comments ...): one JSON
  // object saved as gateway.json.
  json& state() { return state_; }
  void state_changed();

  // Echo agent pace between streamed pieces.
  std::chrono::milliseconds echo_pace() const;

 private:
  // Ends the turn a session was running when the gateway last went away (at load).
  void stop_interrupted_turn(const std::string& session_id);
  void apply(Session& session, const json& envelope);
  // The session's journal: the events since its file was last saved, one per line.
  void journal(const std::string& session_id, const json& envelope);
  // Takes the journal's events past the session's saved ones (at load). True when there were.
  bool take_journal(const std::string& session_id, Session& session);
  void save_session(const std::string& session_id);
  void bump_list();
  void schedule_flush();

  asio::io_context& io_;
  const Settings& settings_;
  Link& link_;
  Store store_;
  std::string workspace_root_;
  json scenario_echo_ = json::object();
  std::map<std::string, Session> sessions_;
  std::vector<std::string> dirty_sessions_;
  std::vector<std::string> erased_sessions_;
  bool state_dirty_ = false;
  bool flush_scheduled_ = false;
  json state_ = json::object();
  std::uint64_t list_version_ = 0;
  std::uint64_t id_counter_ = 0;
  std::list<asio::steady_timer*> list_waiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One request as a handler sees it.
struct Call {
  Gateway& gw;
  const json& params;  // always an object once the table's checks passed
  int connection;
  // Runs after the reply is queued (the snapshot or replay that follows an attach).
  std::function<void()> after;
};

// Resolves `path` ("~" and "~/..." name the root) and refuses any path whose real location
// is outside the workspace root. `must_exist`: the path itself must exist; otherwise only
// its parent must. Throws Failure.
std::string resolve_in_root(const Gateway& gw, const std::string& path, bool must_exist = true);

// A string member, or "" when absent or not a string.
std::string text_member(const json& object, const char* key);

// The folder a chat works in: its `cwd`, else its workspace.
std::string chat_folder(const Session& session);

}  // namespace palv::testkit::gw
