// session.* (records, subscriptions, history) and workspace.* methods.
#include "gw/agent.hpp"
#include "gw/git.hpp"
#include "gw/methods.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
// Upper bound on how long a single list request may be held open, whatever `wait_ms` asks for.
constexpr std::uint64_t max_list_wait_ms = 25000;
constexpr std::size_t default_tail_items = 300;
constexpr std::size_t default_max_items = 300;
// 1 MiB of compact JSON text, the size at which `events` closes a page unless the caller sends
// `max_bytes`.
constexpr std::size_t default_event_bytes = 1u << 20;

std::string sid(const Call& call) { return text_member(call.params, "session_id"); }

// Reads an optional count. Only a number held as an unsigned integer is accepted, so -1, 2.5, "3",
// null and a missing key all give the fallback instead of an error. Callers can therefore use the
// result without a sign check, but zero does pass through and they must handle it.
std::uint64_t count_member(const json& params, const char* key, std::uint64_t fallback) {
  auto it = params.find(key);
  return it != params.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

// Returns the live map inside the gateway's state, keyed by path, so writes through the reference
// change that state directly. A missing or non-object member is first replaced by an empty object.
// Reporting the change with `state_changed` is left to the caller.
json& workspaces(Gateway& gw) {
  json& all = gw.state()["workspaces"];
  if (!all.is_object()) all = json::object();
  return all;
}

// Adds a workspace without a label unless its path is already a key. An existing entry keeps its
// label and hidden mark, and no change is reported for it, so callers may repeat this freely.
void remember_workspace(Gateway& gw, const std::string& path) {
  json& all = workspaces(gw);
  if (all.contains(path)) return;
  all[path] = json{{"path", path}, {"label", nullptr}};
  gw.state_changed();
}

json session_reply(Gateway& gw, const std::string& id) {
  return json{{"session", gw.session_record(id, gw.require(id))}};
}

// Where a message wrapper lies: the number of items before it (at most the items there are now,
// as a rewind may have dropped some).
std::size_t placed_after(const Session& session, const json& wrapper) {
  // A wrapper without a usable `after_items` counts as placed at the end. With 9 items, a stored
  // 12 gives 9, a stored 4 gives 4, and a missing value gives 9.
  const std::size_t total = session.items.size();
  const json& after = wrapper.is_object() ? wrapper.value("after_items", json()) : json();
  return after.is_number_unsigned() ? std::min<std::size_t>(after.get<std::uint64_t>(), total) : total;
}

std::string message_type(const json& wrapper) {
  return wrapper.is_object() ? text_member(wrapper.value("message", json::object()), "type") : std::string();
}

// A message carries its id itself, while a receipt carries it in its nested `receipt` object;
// looking in both places lets a receipt be matched to its message. The result is empty when
// neither has one. The wrapper must be an object, which callers ensure by checking `message_type`
// first.
std::string message_id_of(const json& wrapper) {
  const json& m = wrapper.value("message", json::object());
  const std::string own = text_member(m, "message_id");
  return own.empty() ? text_member(m.value("receipt", json::object()), "message_id") : own;
}

// The messages a snapshot from item `first` on carries: those placed there or later, and every
// receipt and reception change (a receipt may concern an older message).
json snapshot_messages(const Session& session, std::size_t first) {
  json out = json::array();
  for (const auto& w : session.messages) {
    const std::string type = message_type(w);
    // Wrappers without a type are dropped. The position test applies to `agent_message` alone:
    // with `first` at 700, one placed at 650 is left for an older page and one placed at 700 is
    // kept, while other types pass wherever they lie.
    if (type.empty() || (type == "agent_message" && placed_after(session, w) < first)) continue;
    json shown = w;
    // Sends the clamped position instead of the stored one, so a client never gets a place beyond
    // the items that exist. The stored wrapper stays as it was, because `shown` is a copy.
    shown["after_items"] = placed_after(session, w);
    out.push_back(std::move(shown));
  }
  return out;
}

// The messages placed among the items [start, before), with their receipts.
json page_messages(const Session& session, std::size_t start, std::size_t before) {
  json out = json::array();
  std::set<std::string> ids;
  for (const auto& w : session.messages) {
    if (message_type(w) != "agent_message") continue;
    const std::size_t at = placed_after(session, w);
    // The range is half open, so a message placed exactly at `before` belongs to the following
    // page or to the snapshot that starts there. Neighbouring pages thus neither repeat nor lose a
    // message.
    if (at < start || at >= before) continue;
    json shown = w;
    shown["after_items"] = at;
    out.push_back(std::move(shown));
    ids.insert(message_id_of(w));
  }
  // Messages without an id all put an empty string in the set. Left there, it would match every
  // receipt that has no id either.
  ids.erase("");
  // A second pass, run once the set of ids is complete, so receipts come after all the messages of
  // the page and are found wherever they stand in the stored list.
  for (const auto& w : session.messages) {
    if (message_type(w) == "agent_message_delivery" && ids.contains(message_id_of(w))) out.push_back(w);
  }
  return out;
}

// The snapshot of a session at `level`: "status" carries only the record.
json snapshot_of(Gateway& gw, const std::string& id, Session& session, const std::string& level,
                 std::uint64_t tail_items) {
  json snapshot{{"id", id}, {"meta", gw.session_record(id, session)}};
  if (level == "status") return snapshot;
  const std::size_t total = session.items.size();
  // Index of the first item sent, which is also the number of items left out. With 1000 items and
  // a tail of 300 it is 700; with 200 items it is 0. A tail of 0 sends no items. The client gets
  // it as `items_before` and can pass it to `items` as `before` to page backwards.
  const std::size_t first = total > tail_items ? total - tail_items : 0;
  json items = json::array();
  for (std::size_t i = first; i < total; ++i) items.push_back(session.items[i]);
  json pending = json::array();
  // Pending requests are keyed by approval id, but only the requests themselves are sent, as an
  // array.
  for (auto& [approval_id, request] : session.pending.items()) pending.push_back(request);
  snapshot["items"] = std::move(items);
  snapshot["items_before"] = first;
  snapshot["pending"] = std::move(pending);
  snapshot["messages"] = snapshot_messages(session, first);
  return snapshot;
}

// Appends an event that sets one member of the record.
void set_and_tell(Gateway& gw, const std::string& id, const char* type, const char* member, json value) {
  // The result is not needed here; the lookup comes first so that the session is required to exist
  // before an event is appended to it.
  gw.require(id);
  gw.append(id, json{{"type", type}, {member, std::move(value)}});
}

}  // namespace

namespace session_methods {

// Lists sessions, with optional long polling. A caller that sends the version it last saw gets a
// short `unchanged` reply if nothing has moved, after waiting up to `wait_ms` for a change.
// Without `since_version`, or with one that differs from the current version, the full list comes
// back at once.
awaitable<json> list(Call& call) {
  Gateway& gw = call.gw;
  const bool include_hidden = call.params.value("include_hidden", false);
  auto since = call.params.find("since_version");
  if (since != call.params.end() && since->is_number_unsigned()) {
    const std::uint64_t seen = since->get<std::uint64_t>();
    double wait = call.params.value("wait_ms", 0.0);
    // Clamping happens on the floating-point value, before the cast, since converting a negative
    // or oversized double to an unsigned integer is undefined. A `wait_ms` of -5 becomes 0, which
    // means no wait, and 60000 becomes 25000.
    auto limit = std::chrono::milliseconds(
        static_cast<std::uint64_t>(std::clamp(wait, 0.0, static_cast<double>(max_list_wait_ms))));
    if (seen == gw.list_version() && limit.count() > 0) co_await gw.wait_list_change(seen, limit);
    // Compared again after the wait, because it can end by timeout as well as by a change. Only a
    // version that is still the same skips the list.
    if (seen == gw.list_version()) co_return json{{"unchanged", true}, {"list_version", seen}};
  }
  json sessions = json::array();
  for (auto& [id, session] : gw.sessions()) {
    if (!session.listed) continue;
    if (!include_hidden && session.record.contains("hidden_at")) continue;
    sessions.push_back(gw.session_record(id, session));
  }
  co_return json{{"sessions", sessions}, {"list_version", gw.list_version()}};
}

// Validates the folder and the agent, builds the record, then settles the branch, with a new
// worktree if one is asked for. The workspace is remembered and the session created only at the
// end, so a failure in an earlier step leaves neither behind.
awaitable<json> create(Call& call) {
  Gateway& gw = call.gw;
  const json& p = call.params;
  std::string workspace = resolve_in_root(gw, text_member(p, "workspace_path"));
  struct stat st {};
  if (::stat(workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw failure(code_failed, "not a folder: " + workspace);
  }
  const std::string agent = text_member(p, "agent_id");
  if (!agent_installed(gw, agent)) throw failure(code_failed, "no such agent on this machine: " + agent);
  // A missing or non-string mode counts as "ask".
  std::string mode = p.value("approval_mode", json("ask")).is_string() ? p.value("approval_mode", "ask") : "ask";
  json record{{"workspace_path", workspace}, {"cwd", workspace}, {"agent_id", agent},
              {"approval_mode", mode == "ask" ? "ask" : "auto"},
              {"model", p.value("model", json()).is_string() ? p["model"] : json("echo-1")},
              {"effort", p.value("effort", json()).is_string() ? p["effort"] : json("medium")}};
  record["model_label"] = record["model"] == "echo-slow" ? "Echo (slow)" : "Echo";
  if (p.value("title", json()).is_string()) record["title"] = p["title"];
  if (p.value("issue", json()).is_object()) record["issue"] = p["issue"];
  if (p.value("account", json()).is_string()) record["account"] = p["account"];
  const json& worktree = p.value("worktree", json());
  // A worktree without a branch name is treated as no worktree at all. With one, `cwd` moves to
  // the new worktree while `workspace_path` stays on the original folder, so the session is still
  // grouped under its workspace.
  if (worktree.is_object() && !text_member(worktree, "branch").empty()) {
    const std::string branch = text_member(worktree, "branch");
    std::string base = text_member(worktree, "base_ref");
    std::string path = co_await add_worktree(gw, workspace, branch, base);
    record["cwd"] = path;
    record["branch"] = branch;
    // Asks for the branch of the workspace, not of the new worktree, as that is where the work
    // started from. It serves as `base_ref` only when the caller named none, and "HEAD" stands in
    // when there is no current branch.
    std::optional<std::string> base_branch = co_await current_branch(gw, workspace);
    record["base_ref"] = base.empty() ? base_branch.value_or("HEAD") : base;
  } else {
    std::optional<std::string> branch = co_await current_branch(gw, workspace);
    // Without a worktree the session works on the branch it starts from, so both members get the
    // same name. When no current branch is found, both stay absent.
    if (branch) {
      record["branch"] = *branch;
      record["base_ref"] = *branch;
    }
  }
  remember_workspace(gw, workspace);
  Session& session = gw.create_session(std::move(record));
  // The local record was moved into the gateway, so the id is read from the stored session.
  co_return json{{"session", gw.session_record(text_member(session.record, "id"), session)}};
}

awaitable<json> get(Call& call) { co_return session_reply(call.gw, sid(call)); }

awaitable<json> restart(Call& call) {
  const std::string id = sid(call);
  Session& session = call.gw.require(id);
  // A running turn is stopped before `agent_started` is appended, so the old turn is told to end
  // ahead of the event that marks the new start.
  if (session.turn) stop_turn(*session.turn);
  call.gw.append(id, json{{"type", "agent_started"}});
  co_return session_reply(call.gw, id);
}

// Makes a new session with a copy of the source's record and transcript. Pending approvals and the
// running turn are not copied, so the fork starts idle even when the source is busy.
awaitable<json> fork(Call& call) {
  Gateway& gw = call.gw;
  const std::string id = sid(call);
  Session& source = gw.require(id);
  json record = source.record;
  // These members describe the source's own identity, list status, read position and activity
  // times, so the fork must not inherit them. The new id is read back from the created record
  // further down.
  for (const char* member : {"id", "hidden_at", "pinned_at", "last_seen_seq", "attention_seq", "stopped_reason",
                             "created_at_ms", "last_activity_ms", "last_prompt_ms"}) {
    record.erase(member);
  }
  record["state"] = "idle";
  record["parent"] = json{{"session_id", id}, {"title", source.record.value("title", "")}};
  // Copies of the source's transcript: the fork starts where the source is now.
  std::vector<json> events = source.events;
  // All copies are taken before `create_session`, and `source` is not read after it, so the code
  // does not depend on that reference outliving the insertion of a new session.
  json items = source.items;
  json messages = source.messages;
  std::uint64_t last_seq = source.last_seq;
  Session& fork = gw.create_session(std::move(record));
  fork.events = std::move(events);
  fork.items = std::move(items);
  fork.messages = std::move(messages);
  // An item that was still streaming in the source has no turn in the fork to complete it, so
  // every copied item is marked as finished.
  for (auto& item : fork.items) item["streaming"] = false;
  // The copied events keep their sequence numbers, so the counter must come along. `attach` and
  // `set_last_seen` both compare against it: at 0, a client resuming from 40 would get a snapshot
  // instead of a replay.
  fork.last_seq = last_seq;
  std::string fork_id = text_member(fork.record, "id");
  gw.touch(fork_id);
  co_return json{{"session", gw.session_record(fork_id, fork)}};
}

// Registers the subscription and answers with its id. The session's content goes out separately,
// from the `after` callback: a replay of the events the client lacks, or else a snapshot.
awaitable<json> attach(Call& call) {
  Gateway& gw = call.gw;
  const std::string sub = text_member(call.params, "subscription_id");
  const std::string id = sid(call);
  // A session the gateway does not know comes into being on its first attach, so that
  // tests can push events to any id.
  Session* known = gw.find(id);
  if (known == nullptr) known = &gw.legacy_session(id);
  gw.link().subscribe(sub, id, call.connection);
  const std::string level = call.params.value("level", "full");
  const std::uint64_t tail = count_member(call.params, "tail_items", default_tail_items);
  json since = call.params.value("since_seq", json());
  const int connection = call.connection;
  // Copies what it needs out of `call` and keeps the id rather than the session pointer. The
  // session is looked up again when the callback runs, as it may have been deleted by then.
  call.after = [&gw, sub, id, level, tail, since, connection] {
    Session* session = gw.find(id);
    if (session == nullptr) return;
    // A `since_seq` above `last_seq` cannot come from this log as it stands, so the client gets a
    // fresh snapshot. One equal to `last_seq` gives a replay with no events, which tells the
    // client it is up to date.
    if (since.is_number_unsigned() && since.get<std::uint64_t>() <= session->last_seq) {
      const std::uint64_t from = since.get<std::uint64_t>();
      json events = json::array();
      // Finds the first event with a higher sequence number by binary search, which needs the log
      // to be in ascending `seq` order. For events 4, 5, 6, 7 and a `since_seq` of 5, it replays 6
      // and 7.
      auto first = std::upper_bound(session->events.begin(), session->events.end(), from,
                                    [](std::uint64_t seq, const json& e) { return seq < e.value("seq", 0ull); });
      for (auto it = first; it != session->events.end(); ++it) events.push_back(*it);
      gw.link().notify(connection, "replay",
                       json{{"subscription_id", sub}, {"events", std::move(events)},
                            {"high_water_seq", session->last_seq}});
    } else {
      gw.link().notify(connection, "snapshot",
                       json{{"subscription_id", sub}, {"session", snapshot_of(gw, id, *session, level, tail)},
                            {"event_seq", session->last_seq}});
    }
  };
  co_return json{{"subscription_id", sub}};
}

awaitable<json> detach(Call& call) {
  call.gw.link().unsubscribe(text_member(call.params, "subscription_id"));
  co_return json();
}

awaitable<json> items(Call& call) {
  Session& session = call.gw.require(sid(call));
  // `before` is an exclusive end, cut to the number of items. Leaving it out gives 0 and so an
  // empty page.
  const std::uint64_t before = std::min<std::uint64_t>(count_member(call.params, "before", 0), session.items.size());
  const std::uint64_t max = std::max<std::uint64_t>(1, count_member(call.params, "max_items", default_max_items));
  // Compares before subtracting, since the values are unsigned and would wrap around. A `before`
  // of 700 with a maximum of 300 starts at 400; a `before` of 200 starts at 0.
  const std::uint64_t start = before > max ? before - max : 0;
  json items = json::array();
  for (std::uint64_t i = start; i < before; ++i) items.push_back(session.items[i]);
  co_return json{{"before", before}, {"start", start}, {"items", items},
                 {"messages", page_messages(session, start, before)}};
}

// Pages forward through the raw event log. The first request can start by `after_seq`; later ones
// pass `next_offset` back as `offset`, which is an index into the log, not a sequence number, and
// wins over `after_seq` when both are sent.
awaitable<json> events(Call& call) {
  Session* session = call.gw.find(sid(call));
  if (session == nullptr || !session->listed) {
    throw failure(code_history_unavailable, "no history for session " + sid(call));
  }
  const auto& all = session->events;
  const std::uint64_t after = count_member(call.params, "after_seq", 0);
  const std::size_t max_bytes = std::max<std::size_t>(1, count_member(call.params, "max_bytes", default_event_bytes));
  std::size_t index = 0;
  if (auto offset = call.params.find("offset"); offset != call.params.end() && offset->is_number_unsigned()) {
    // An offset past the end gives an empty page with `more` false.
    index = std::min<std::size_t>(offset->get<std::size_t>(), all.size());
  } else {
    index = static_cast<std::size_t>(
        std::upper_bound(all.begin(), all.end(), after,
                         [](std::uint64_t seq, const json& e) { return seq < e.value("seq", 0ull); }) -
        all.begin());
  }
  json page = json::array();
  std::size_t bytes = 0;
  // At least one event per page, so that an event larger than max_bytes still moves on.
  while (index < all.size()) {
    const std::size_t size = compact(all[index]).size();
    // With `max_bytes` at 100 and events of 60, 50 and 30 bytes, the first page holds the 60
    // alone, as 110 would be too much, and the next holds the other two. Only the events are
    // counted, not the reply around them.
    if (!page.empty() && bytes + size > max_bytes) break;
    bytes += size;
    page.push_back(all[index++]);
  }
  co_return json{{"events", page}, {"next_offset", index}, {"more", index < all.size()}};
}

awaitable<json> set_title(Call& call) {
  std::string title = text_member(call.params, "title");
  if (title.find_first_not_of(" \t\r\n") == std::string::npos) throw invalid_params("`title` is blank");
  set_and_tell(call.gw, sid(call), "session_title", "title", title);
  co_return json();
}

awaitable<json> set_hidden(Call& call) {
  const std::string id = sid(call);
  Session& session = call.gw.require(id);
  if (call.params["hidden"].get<bool>()) {
    // `list` tests only whether the member is present, so unhiding has to erase it instead of
    // setting it to null or false. The caller may supply its own time; otherwise the current time
    // is used.
    session.record["hidden_at"] = call.params.value("hidden_at", json(now_ms()));
  } else {
    session.record.erase("hidden_at");
  }
  call.gw.touch(id);
  co_return json();
}

awaitable<json> set_pinned(Call& call) {
  const std::string id = sid(call);
  Session& session = call.gw.require(id);
  if (call.params["pinned"].get<bool>()) {
    session.record["pinned_at"] = now_ms();
  } else {
    session.record.erase("pinned_at");
  }
  call.gw.touch(id);
  co_return json();
}

awaitable<json> set_last_seen(Call& call) {
  const std::string id = sid(call);
  Session& session = call.gw.require(id);
  // Cut to the newest event, so a client cannot mark events as seen before they exist: 50 with
  // `last_seq` at 40 is stored as 40.
  const std::uint64_t seq = std::min(call.params["seq"].get<std::uint64_t>(), session.last_seq);
  // Seen only rises: a late flush of an older value does not make a read chat unread.
  if (seq > session.record.value("last_seen_seq", std::uint64_t{0}) || !session.record.contains("last_seen_seq")) {
    session.record["last_seen_seq"] = seq;
    call.gw.touch(id);
  }
  co_return json();
}

awaitable<json> set_model(Call& call) {
  const std::string id = sid(call);
  set_and_tell(call.gw, id, "session_model", "model", call.params["model"]);
  Session& session = call.gw.require(id);
  // Read from the record after the event has set the model, so the label follows the new value.
  session.record["model_label"] = session.record["model"] == "echo-slow" ? "Echo (slow)" : "Echo";
  co_return json();
}

awaitable<json> set_effort(Call& call) {
  set_and_tell(call.gw, sid(call), "session_effort", "effort", call.params["effort"]);
  co_return json();
}

awaitable<json> set_goal(Call& call) {
  // A new goal replaces the old one whole, so its status returns to active and its counters to
  // zero.
  json goal{{"objective", text_member(call.params, "objective")}, {"status", "active"}, {"iterations", 0},
            {"tokens_used", 0}, {"token_budget", nullptr}, {"time_used_seconds", 0}, {"last_reason", nullptr}};
  set_and_tell(call.gw, sid(call), "session_goal", "goal", std::move(goal));
  co_return json();
}

awaitable<json> clear_goal(Call& call) {
  // Uses the same event type as `set_goal`, with null standing for no goal.
  set_and_tell(call.gw, sid(call), "session_goal", "goal", nullptr);
  co_return json();
}

awaitable<json> set_issue(Call& call) {
  set_and_tell(call.gw, sid(call), "session_issue", "issue", call.params["issue"]);
  co_return json();
}

awaitable<json> set_approval_mode(Call& call) {
  const std::string mode = text_member(call.params, "mode");
  if (mode != "ask" && mode != "auto") throw invalid_params("`mode` must be \"ask\" or \"auto\"");
  const std::string id = sid(call);
  call.gw.require(id).record["approval_mode"] = mode;
  call.gw.touch(id);
  co_return json();
}

awaitable<json> set_reviewed(Call& call) {
  const std::string id = sid(call);
  call.gw.require(id).record["reviewed_seq"] = call.params["seq"];
  call.gw.touch(id);
  co_return json();
}

awaitable<json> delete_session(Call& call) {
  const std::string id = sid(call);
  call.gw.require(id);
  // Subscribers are detached, with the reason, while the session still exists; it is erased only
  // afterwards.
  call.gw.link().detach_session(id, "session_gone");
  call.gw.erase_session(id);
  co_return json();
}

awaitable<json> workspace_list(Call& call) {
  Gateway& gw = call.gw;
  // Picks up workspaces known only through a listed session before the list is built, so this read
  // can add entries to the stored state.
  for (auto& [id, session] : gw.sessions()) {
    if (session.listed && session.record["workspace_path"].is_string()) {
      remember_workspace(gw, session.record["workspace_path"].get<std::string>());
    }
  }
  json list = json::array();
  for (auto& [path, workspace] : workspaces(gw).items()) list.push_back(workspace);
  co_return json{{"workspaces", list}};
}

awaitable<json> workspace_set_label(Call& call) {
  const std::string path = text_member(call.params, "path");
  remember_workspace(call.gw, path);
  json& workspace = workspaces(call.gw)[path];
  const json& label = call.params["label"];
  // An empty or non-string label clears the stored one to null, the same value a newly remembered
  // workspace has.
  workspace["label"] = label.is_string() && !label.get<std::string>().empty() ? label : json();
  call.gw.state_changed();
  // Touches each session whose `workspace_path` equals this path exactly, since the change to the
  // workspace concerns them too.
  for (auto& [id, session] : call.gw.sessions()) {
    if (session.record.value("workspace_path", "") == path) call.gw.touch(id);
  }
  co_return json{{"workspace", workspace}};
}

awaitable<json> workspace_set_hidden(Call& call) {
  const std::string path = text_member(call.params, "path");
  remember_workspace(call.gw, path);
  json& workspace = workspaces(call.gw)[path];
  if (call.params["hidden"].get<bool>()) {
    // As with sessions, being hidden is marked by the presence of `hidden_at`, so showing the
    // workspace again erases the member. Its sessions' own `hidden_at` members are left alone.
    workspace["hidden_at"] = call.params.value("hidden_at", json(now_ms()));
  } else {
    workspace.erase("hidden_at");
  }
  call.gw.state_changed();
  for (auto& [id, session] : call.gw.sessions()) {
    if (session.record.value("workspace_path", "") == path) call.gw.touch(id);
  }
  co_return json{{"workspace", workspace}};
}

}  // namespace session_methods

}  // namespace palv::testkit::gw
