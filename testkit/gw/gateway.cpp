/*
 * Keeps sessions in memory, derives their items, approvals and record members from events, and
 * saves them as JSON files. At start, load reads the saved sessions, replays the journals over
 * them, ends turns that were cut off and then seeds the scenario. While running, an event goes
 * through append or append_raw: it gets a seq, is applied and logged, is journaled when its
 * session is listed, and is then delivered to subscribers. Changes mark a session or the shared
 * state dirty, and a delayed flush writes them together; the journal covers the time between an
 * event and that save.
 */
#include "gw/gateway.hpp"

#include "gw/agent.hpp"
#include "gw/as_tuple.hpp"

#include "core/json.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace palv::testkit::gw {

namespace {

using namespace std::chrono_literals;
// Bursts of deltas are written together: one save of a session per this much time.
constexpr auto flush_delay = 200ms;
constexpr auto default_echo_pace = 30ms;
constexpr auto max_echo_pace = 10s;

// Resolves symlinks and dot segments. An empty result stands for a failure, such as a path that
// does not exist, so callers test for empty and then choose their own fallback or error.
std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

// An id that passes holds no slash and no dot, so a file name built from it stays inside its
// folder. The ranges are spelled out so that the locale has no say in what counts as a letter.
bool is_safe_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string session_file(const std::string& id) { return "sessions/" + id + ".json"; }
std::string journal_file(const std::string& id) { return "journal/" + id + ".jsonl"; }

// Compares text, so both paths must be resolved already. The slash test keeps siblings out: with
// root /home/a, /home/a/b is inside and /home/ab is not. The root "/" needs its own case because
// the character after it is the start of a name, not a slash.
bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

// Wall-clock time, so stamps stay comparable across restarts. It can step back when the clock is
// set; the order of events comes from seq, not from this.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string lower_text(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string chat_folder(const Session& session) {
  std::string cwd = text_member(session.record, "cwd");
  return cwd.empty() ? text_member(session.record, "workspace_path") : cwd;
}

// The io_context, settings and link are held by reference and must outlive the gateway; the
// destructor still writes through the settings' data folder.
Gateway::Gateway(asio::io_context& io, const Settings& settings, Link& link)
    : io_(io), settings_(settings), link_(link), store_(settings.data_dir + "/state") {}

// The flag is cleared before the last flush. A flush timer may still wait in the io_context after
// the gateway is gone; its handler shares the flag, sees false and returns without touching
// members.
Gateway::~Gateway() {
  *alive_ = false;
  flush();
}

// The order of steps matters: seed checks workspaces against the root, so the root comes first,
// and stored sessions come before the scenario so that a scenario naming one of them changes the
// restored session.
void Gateway::load(const json& scenario) {
  // The workspace root: flag, scenario, environment, then the home folder.
  std::string root = settings_.workspace_root;
  if (root.empty()) root = text_member(scenario, "workspace_root");
  if (root.empty()) {
    if (const char* env = std::getenv("GW_STANDIN_WORKSPACE_ROOT"); env != nullptr) root = env;
  }
  if (root.empty()) {
    if (const char* home = std::getenv("HOME"); home != nullptr) root = home;
  }
  if (root.empty()) root = "/";
  workspace_root_ = real_path(root);
  if (workspace_root_.empty()) workspace_root_ = root;

  std::string error;
  if (auto state = store_.read("gateway.json", error); state && state->is_object()) {
    state_ = std::move(*state);
  } else if (!error.empty()) {
    log_line(settings_.data_dir, error + "; starting from an empty store");
  }
  if (!state_.is_object()) state_ = json::object();
  // The list cursor moves on at every start, past the clock: changes made after the last
  // save and lost with the process cannot come back under a cursor a client still holds.
  list_version_ = std::max(state_.value("list_version", std::uint64_t{0}), now_ms()) + 1;
  id_counter_ = state_.value("id_counter", std::uint64_t{0});

  for (const auto& name : store_.list("sessions")) {
    error.clear();
    auto stored = store_.read(name, error);
    if (!stored || !stored->is_object() || !(*stored)["record"].is_object()) {
      log_line(settings_.data_dir, (error.empty() ? "reading " + name + ": not a session" : error) +
                                       "; the session is left out");
      continue;
    }
    json& s = *stored;
    std::string id = text_member(s["record"], "id");
    // The file name must match the id stored inside. A renamed or copied file would otherwise load
    // under an id whose saves go to another file.
    if (!is_safe_id(id) || name != session_file(id)) continue;
    Session session;
    session.record = std::move(s["record"]);
    session.listed = true;
    session.last_seq = s.value("last_seq", std::uint64_t{0});
    if (s["events"].is_array()) {
      for (auto& e : s["events"]) session.events.push_back(std::move(e));
    }
    if (s["items"].is_array()) session.items = std::move(s["items"]);
    if (s["pending"].is_object()) session.pending = std::move(s["pending"]);
    if (s["messages"].is_array()) session.messages = std::move(s["messages"]);
    const bool journaled = take_journal(id, session);
    // Read after the journal is applied, since its events may have changed the state: a session
    // saved as idle whose journal holds a later "running" was in a turn. It must also come before
    // the move below, which empties the local session.
    const bool was_running = session.record.value("state", std::string("idle")) != "idle";
    sessions_[id] = std::move(session);
    // The replayed events are so far in memory and in the journal. Marking the session dirty makes
    // the next flush write them into its file and drop the journal.
    if (journaled) touch(id);
    if (was_running) stop_interrupted_turn(id);
  }
  seed(scenario);
}

// A turn that was running when the gateway went away did not finish. Its log says so as a
// live stop would, so that a snapshot (which carries items, not notices or turns) and a replay
// tell the same: the unfinished items end as they stood, the stop is an error item, and the
// turn ends as interrupted.
void Gateway::stop_interrupted_turn(const std::string& id) {
  Session& session = sessions_[id];
  session.pending = json::object();
  json turn_id;
  // Walks back from the newest event to find the turn that was open. turn_id stays null when the
  // log holds no turn_started.
  for (auto it = session.events.rbegin(); it != session.events.rend(); ++it) {
    const json& payload = (*it)["payload"];
    if (payload.is_object() && payload.value("type", "") == "turn_started") {
      turn_id = payload.value("turn_id", json());
      break;
    }
  }
  // Copies are taken first because append applies its event to session.items, the very array this
  // loop reads.
  std::vector<json> unfinished;
  for (const auto& item : session.items) {
    if (item.value("streaming", false)) unfinished.push_back(item);
  }
  for (const auto& item : unfinished) {
    append(id, json{{"type", "item_completed"}, {"item_id", item.value("item_id", json())},
                    {"turn_id", item.value("turn_id", turn_id)}, {"item", item.value("payload", json::object())}});
  }
  // The id carries the seq that append is about to give, for example gateway-restart-42 after
  // event 41. A second restart thus adds its own error item; with a fixed id, apply would
  // overwrite the first one.
  append(id, json{{"type", "item_completed"}, {"item_id", "gateway-restart-" + std::to_string(session.last_seq + 1)},
                  {"turn_id", turn_id},
                  {"item", {{"type", "error"}, {"message", "The gateway restarted; the running turn was stopped."}}}});
  append(id, json{{"type", "turn_completed"}, {"turn_id", turn_id}, {"interrupted", true}});
  append(id, json{{"type", "state_changed"}, {"state", "idle"}});
}

// Can also run on sessions that are already loaded. Meta members are merged into the record, a
// session with an events array has its log rebuilt from empty, and one without keeps the log it
// had.
void Gateway::seed(const json& scenario) {
  scenario_echo_ = scenario.contains("echo") && scenario["echo"].is_object() ? scenario["echo"] : json::object();
  // Sessions a scenario names (tests that dictate a transcript).
  if (auto named = scenario.find("sessions"); named != scenario.end() && named->is_object()) {
    for (auto& [id, spec] : named->items()) {
      Session& session = sessions_[id];
      if (spec.contains("meta") && spec["meta"].is_object()) {
        for (auto& [k, v] : spec["meta"].items()) session.record[k] = v;
      }
      // Set after the meta members so that an "id" among them cannot differ from the key the
      // session is stored under.
      session.record["id"] = id;
      if (auto events = spec.find("events"); events != spec.end() && events->is_array()) {
        // The seeded log is applied as live events are, so that a snapshot's items and
        // pending approvals show the transcript the events describe.
        session.events.clear();
        session.items = json::array();
        session.pending = json::object();
        session.messages = json::array();
        session.last_seq = 0;
        for (const auto& event : *events) {
          json envelope = event.is_object() ? event : json{{"payload", event}};
          // A seq written in the scenario is replaced, so three seeded events are numbered 1, 2
          // and 3 and live events go on from 4.
          envelope["seq"] = ++session.last_seq;
          // The log keeps the event as written; its items are timed now when it names no time.
          json timed = envelope;
          timed.emplace("at_ms", now_ms());
          apply(session, timed);
          session.events.push_back(envelope);
        }
      }
      // A scenario session is listed when it has what the page needs of a record.
      session.listed = session.record.contains("workspace_path");
    }
  }
  if (auto seeded = scenario.find("workspaces"); seeded != scenario.end() && seeded->is_array()) {
    json& workspaces = state_["workspaces"];
    if (!workspaces.is_object()) workspaces = json::object();
    for (const auto& path : *seeded) {
      if (!path.is_string()) continue;
      std::string real = real_path(path.get<std::string>());
      // The resolved path is the key, so two spellings of one folder give one entry. Known
      // workspaces are skipped, which keeps the label they already have.
      if (real.empty() || !within(real, workspace_root_) || workspaces.contains(real)) continue;
      workspaces[real] = json{{"path", real}, {"label", nullptr}};
    }
  }
}

void Gateway::flush() {
  std::string error;
  // Removals come before saves: an id that was erased and then used again within one delay keeps
  // the file written for its new session.
  for (const auto& id : erased_sessions_) {
    store_.remove(session_file(id));
    store_.remove(journal_file(id));
  }
  erased_sessions_.clear();
  for (const auto& id : dirty_sessions_) save_session(id);
  dirty_sessions_.clear();
  if (state_dirty_) {
    // While running, both counters live in members; they join the saved object just before the
    // write, and load reads them back from there.
    state_["list_version"] = list_version_;
    state_["id_counter"] = id_counter_;
    if (!store_.write("gateway.json", state_, error)) log_line(settings_.data_dir, error);
    state_dirty_ = false;
  }
}

void Gateway::save_session(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second.listed) return;
  const Session& s = it->second;
  json stored{{"record", s.record}, {"events", s.events}, {"items", s.items},
              {"pending", s.pending}, {"messages", s.messages}, {"last_seq", s.last_seq}};
  std::string error;
  // When the write fails the journal is left in place, as it may hold the one stored copy of the
  // newest events.
  if (!store_.write(session_file(id), stored, error)) {
    log_line(settings_.data_dir, error);
    return;
  }
  // The file holds every journaled event now (one thread: none came in between).
  store_.remove(journal_file(id));
}

void Gateway::journal(const std::string& session_id, const json& envelope) {
  std::string error;
  // A failed append is logged, not thrown, so the event is still delivered and reaches the disk
  // with the session's next successful save.
  if (!store_.append_line(journal_file(session_id), dump_json(envelope), error)) log_line(settings_.data_dir, error);
}

bool Gateway::take_journal(const std::string& id, Session& session) {
  std::string error;
  bool taken = false;
  for (auto& envelope : store_.read_lines(journal_file(id), error)) {
    if (!envelope.is_object() || !envelope["seq"].is_number_unsigned()) continue;
    const std::uint64_t seq = envelope["seq"];
    if (seq <= session.last_seq) continue;  // saved in the file already
    apply(session, envelope);
    session.events.push_back(std::move(envelope));
    session.last_seq = seq;
    taken = true;
  }
  if (!error.empty()) log_line(settings_.data_dir, error + "; its events are left out");
  return taken;
}

// The first change starts the timer and later ones join it, so ten changes within 200 ms give one
// flush. The handler captures the timer's shared_ptr, which keeps the timer alive until it fires.
void Gateway::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  auto timer = std::make_shared<asio::steady_timer>(io_, flush_delay);
  timer->async_wait([this, timer, alive = alive_](const asio::error_code&) {
    if (!*alive) return;
    // Cleared before the flush so that a change made from here on can schedule a new one.
    flush_scheduled_ = false;
    flush();
  });
}

// The pointer stays valid while other sessions are added or erased, since std::map does not move
// its elements. It dangles once this id is erased.
Session* Gateway::find(const std::string& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// A session that is not listed counts as missing here, although find returns it.
Session& Gateway::require(const std::string& id) {
  Session* session = find(id);
  if (session == nullptr || !session->listed) throw failure(code_not_found, "no such session: " + id);
  return *session;
}

// A session created here keeps listed at false, so its events are delivered but neither journaled
// nor saved. An existing session is returned with its listed flag as it stands.
Session& Gateway::legacy_session(const std::string& id) {
  Session& session = sessions_[id];
  if (!session.record.contains("id")) session.record["id"] = id;
  return session;
}

// The counter keeps ids apart within a run. It is saved with a delay, so a killed process may give
// a number twice; the random part then tells the ids apart. The result looks like s12-0f3a9c1e,
// the first eight of sixteen hex digits; the buffer has room for all sixteen and the terminator.
std::string Gateway::new_id(const std::string& prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  ++id_counter_;
  state_changed();
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return prefix + std::to_string(id_counter_) + "-" + std::string(suffix, 8);
}

Session& Gateway::create_session(json record) {
  std::string id = new_id("s");
  record["id"] = id;
  // emplace leaves a member the caller gave as it is, so these are defaults. The id above is
  // assigned and replaces a given one.
  record.emplace("title", "");
  record.emplace("state", "idle");
  record.emplace("created_at_ms", now_ms());
  record.emplace("approval_mode", "ask");
  Session& session = sessions_[id];
  session.record = std::move(record);
  session.listed = true;
  touch(id);
  // Saved at once: a chat a client was told of outlives a kill, as its events do.
  save_session(id);
  return session;
}

// The running turn is stopped while its session still exists. The files go with the next flush,
// not here.
void Gateway::erase_session(const std::string& id) {
  if (Session* s = find(id); s != nullptr && s->turn) stop_turn(*s->turn);
  sessions_.erase(id);
  erased_sessions_.push_back(id);
  std::erase(dirty_sessions_, id);
  bump_list();
  schedule_flush();
}

void Gateway::touch(const std::string& session_id) {
  // The dirty list holds a session once, however many events arrive before the flush. The list
  // version still moves on with each call, so waiting clients hear of every change.
  if (std::find(dirty_sessions_.begin(), dirty_sessions_.end(), session_id) == dirty_sessions_.end()) {
    dirty_sessions_.push_back(session_id);
  }
  bump_list();
  schedule_flush();
}

void Gateway::state_changed() {
  state_dirty_ = true;
  schedule_flush();
}

// Cancelling a waiter's timer ends its wait early, and the loop in wait_list_change then sees the
// new version. The flush is left to the callers, touch and erase_session.
void Gateway::bump_list() {
  ++list_version_;
  state_dirty_ = true;
  for (auto* waiter : list_waiters_) waiter->cancel();
}

// Returns at once when the version has already moved past what the client saw, so a change between
// two polls is not missed. It does not tell a change from a timeout; the caller compares
// list_version for that.
asio::awaitable<void> Gateway::wait_list_change(std::uint64_t seen, std::chrono::milliseconds limit) {
  asio::steady_timer timer(io_);
  list_waiters_.push_back(&timer);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (list_version_ == seen && std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(deadline);
    // A cancel arrives as an error code; as_tuple hands it back as a value, so a wake-up does not
    // throw.
    co_await timer.async_wait(as_tuple);
  }
  // The list holds a raw pointer to a timer in this coroutine's frame, so it must be taken out
  // before the frame ends.
  list_waiters_.remove(&timer);
}

// Returns 0 for an unknown session, which no event can have as its seq since numbering starts at
// 1.
std::uint64_t Gateway::append(const std::string& session_id, json payload) {
  Session* session = find(session_id);
  if (session == nullptr) return 0;
  json envelope{{"seq", ++session->last_seq}, {"at_ms", now_ms()}, {"payload", std::move(payload)}};
  apply(*session, envelope);
  session->events.push_back(envelope);
  if (session->listed) {
    journal(session_id, envelope);
    touch(session_id);
  }
  link_.deliver(session_id, envelope);
  return session->last_seq;
}

std::uint64_t Gateway::append_raw(const std::string& session_id, json event,
                                  std::optional<std::uint64_t> seq) {
  Session& session = legacy_session(session_id);
  // A given seq becomes the session's last one as it stands: after 7, a call with 12 and then one
  // without give 12 and 13.
  session.last_seq = seq ? *seq : session.last_seq + 1;
  json envelope = event.is_object() ? std::move(event) : json{{"payload", std::move(event)}};
  envelope["seq"] = session.last_seq;
  envelope.emplace("at_ms", now_ms());
  if (envelope.contains("payload")) apply(session, envelope);
  session.events.push_back(envelope);
  if (session.listed) {
    journal(session_id, envelope);
    touch(session_id);
  }
  link_.deliver(session_id, envelope);
  return session.last_seq;
}

// Live events, journal replay and seeding all pass through here, so the same log yields the same
// items and record. That is why times come from the envelope and not from the clock. Adding the
// event to the log and moving last_seq are the callers' part.
void Gateway::apply(Session& session, const json& envelope) {
  // A seeded event may have no payload at all (a const lookup of a missing key is undefined).
  const auto found = envelope.find("payload");
  if (found == envelope.end() || !found->is_object()) return;
  const json& payload = *found;
  const std::string type = text_member(payload, "type");
  const std::uint64_t seq = envelope.value("seq", std::uint64_t{0});
  const std::uint64_t at = envelope.value("at_ms", std::uint64_t{0});
  json& record = session.record;
  // Searches from the newest item back. The pointer leads into the items array and is invalid
  // after a push_back, which is why the branch for a new item takes it afresh.
  auto find_item = [&](const std::string& id) -> json* {
    for (auto it = session.items.rbegin(); it != session.items.rend(); ++it) {
      if ((*it)["item_id"] == id) return &*it;
    }
    return nullptr;
  };
  if (type == "item_started" || type == "item_completed") {
    const std::string id = text_member(payload, "item_id");
    json* item = find_item(id);
    // An item may complete without having started, as the restart error does. It is then created
    // here with equal start and end times.
    if (item == nullptr) {
      session.items.push_back(json{{"item_id", id}, {"turn_id", payload.value("turn_id", json())},
                                   {"started_at_ms", at}});
      item = &session.items.back();
    }
    (*item)["payload"] = payload.value("item", json::object());
    (*item)["streaming"] = type == "item_started";
    if (type == "item_completed") (*item)["ended_at_ms"] = at;
  } else if (type == "item_delta") {
    json* item = find_item(text_member(payload, "item_id"));
    const json& delta = payload.value("delta", json::object());
    if (item != nullptr && delta.is_object()) {
      json& body = (*item)["payload"];
      const std::string kind = text_member(body, "type");
      // A delta that does not fit the item's type changes nothing here, but the event stays in the
      // log.
      if (delta.contains("text") && (kind == "agent_message" || kind == "user_message")) {
        json& content = body["content"];
        if (!content.is_array()) content = json::array();
        // Text joins the last block when that is a text block, so "Hel" and "lo" become one block
        // "Hello". After a block of another type a new one is opened.
        if (content.empty() || content.back().value("type", "") != "text") {
          content.push_back(json{{"type", "text"}, {"text", ""}});
        }
        content.back()["text"] = content.back().value("text", "") + text_member(delta, "text");
      } else if (delta.contains("output") && (kind == "command_exec" || kind == "tool_call")) {
        body["output"] = text_member(body, "output") + text_member(delta, "output");
      }
    }
  } else if (type == "approval_requested") {
    const json& request = payload.value("request", json::object());
    std::string id = text_member(request, "id");
    if (!id.empty()) session.pending[id] = request;
    record["attention_seq"] = seq;
    record["state"] = "requires_action";
  } else if (type == "approval_resolved") {
    session.pending.erase(text_member(payload, "approval_id"));
    // With two approvals pending, the first answer leaves the state alone and the second sets it
    // to running. The state test keeps a late answer from reviving a turn that has already ended
    // as idle.
    if (session.pending.empty() && record.value("state", "") == "requires_action") record["state"] = "running";
  } else if (type == "state_changed") {
    record["state"] = payload.value("state", json("idle"));
  } else if (type == "turn_completed" || type == "turn_failed") {
    record["attention_seq"] = seq;
    record["state"] = "idle";
    if (payload.contains("usage")) record["usage"] = payload["usage"];
  } else if (type == "session_title") {
    record["title"] = payload.value("title", json(""));
  } else if (type == "session_model") {
    record["model"] = payload.value("model", json());
  } else if (type == "session_effort") {
    record["effort"] = payload.value("effort", json());
  } else if (type == "session_usage") {
    record["usage"] = payload.value("usage", json());
  } else if (type == "session_goal") {
    record["goal"] = payload.value("goal", json());
  } else if (type == "session_issue") {
    record["issue"] = payload.value("issue", json());
  } else if (type == "session_limit") {
    record["limit_wait"] = payload.value("wait", json());
  } else if (type == "agent_stopped") {
    record["stopped_reason"] = payload.value("reason", json("stopped"));
  } else if (type == "agent_started") {
    record.erase("stopped_reason");
  } else if (type == "reception_changed") {
    record["reception_paused"] = payload.value("paused", false);
  }
  if (type == "agent_message" || type == "agent_message_delivery" || type == "reception_changed") {
    session.messages.push_back(json{{"message", payload}, {"at_ms", at}, {"after_items", session.items.size()}});
  }
  // Item events are not among these, so a long stream of deltas does not move last_activity_ms.
  static const char* activity[] = {"state_changed",      "turn_started",      "turn_completed",
                                   "turn_failed",        "approval_requested", "approval_resolved",
                                   "session_title",      "notice"};
  if (std::find(std::begin(activity), std::end(activity), type) != std::end(activity)) {
    record["last_activity_ms"] = at;
  }
}

json Gateway::session_record(const std::string& id, const Session& session) const {
  json record = session.record;
  record["id"] = id;
  record["last_seq"] = session.last_seq;
  record["pending_approvals"] = session.pending.size();
  record.emplace("title", "");
  record.emplace("state", "idle");
  record.emplace("archived", false);
  record["agent_info"] = agent_info(text_member(record, "agent_id"));
  // The contains test is needed because this method is const, and reading a missing key of a const
  // json object is undefined.
  const json& workspaces = state_.contains("workspaces") ? state_["workspaces"] : json::object();
  if (auto ws = workspaces.find(text_member(record, "workspace_path")); ws != workspaces.end()) {
    if ((*ws)["label"].is_string()) record["workspace_label"] = (*ws)["label"];
    if ((*ws).contains("hidden_at")) record["workspace_hidden_at"] = (*ws)["hidden_at"];
  }
  return record;
}

// The scenario's pace wins over the setting, and -1 stands for neither. Zero is accepted as given,
// and large values are capped: 25000 gives 10 seconds.
std::chrono::milliseconds Gateway::echo_pace() const {
  long long ms = -1;
  if (auto it = scenario_echo_.find("pace_ms"); it != scenario_echo_.end() && it->is_number_unsigned()) {
    ms = it->get<long long>();
  } else if (settings_.echo_pace_ms) {
    ms = *settings_.echo_pace_ms;
  }
  if (ms < 0) return default_echo_pace;
  return std::min(std::chrono::milliseconds(ms), std::chrono::milliseconds(max_echo_pace));
}

std::string resolve_in_root(const Gateway& gw, const std::string& path, bool must_exist) {
  // realpath stops reading at the first NUL, so what follows it would go unchecked.
  if (path.find('\0') != std::string::npos) throw invalid_params("`path` holds a NUL byte");
  std::string full = path;
  const std::string& root = gw.workspace_root();
  if (full.empty() || full == "~") {
    full = root;
  } else if (full.rfind("~/", 0) == 0) {
    // Drops the "~" alone and keeps the slash: with root /work, "~/app" becomes /work/app.
    full = root + full.substr(1);
  } else if (full[0] != '/') {
    throw failure(code_failed, "not an absolute path: " + path);
  }
  std::string real = real_path(full);
  if (real.empty() && !must_exist) {
    // A path about to be made: its parent must exist inside the root.
    auto slash = full.find_last_of('/');
    std::string parent = real_path(slash == 0 ? "/" : full.substr(0, slash));
    std::string leaf = full.substr(slash + 1);
    // For /work/new the parent is /work and the leaf "new". The leaf is added as text after the
    // parent was resolved, so ".." would step outside what was checked. A trailing slash gives an
    // empty leaf and ends as not found.
    if (!parent.empty() && !leaf.empty() && leaf != "." && leaf != "..") {
      real = (parent == "/" ? "" : parent) + "/" + leaf;
    }
  }
  if (real.empty()) throw failure(code_not_found, "no such folder: " + path);
  // Tested on the resolved path, so a symlink inside the root that leads out of it is refused.
  if (!within(real, root)) throw failure(code_failed, "outside the workspace root: " + path);
  return real;
}

}  // namespace palv::testkit::gw
