// collab.*: messages between the chats of this machine, and the links to other machines.
#include "gw/methods.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
constexpr std::uint64_t max_children_limit = 16;
constexpr std::uint64_t default_chat_limit = 20;

// Returns a reference into the gateway's state, so writes through it change the state directly; a
// method that changes something calls state_changed afterwards. Operator [] inserts null for an
// absent member, so each type check below covers both a missing member and one of the wrong type,
// and the methods can index these five without checking again.
json& collab(Gateway& gw) {
  json& c = gw.state()["collab"];
  if (!c.is_object()) c = json::object();
  if (!c["settings"].is_object()) {
    c["settings"] = json{{"enabled", true}, {"global_access", false}, {"max_children", 4},
                         {"default_workspace", "shared"}, {"external", "ask"}};
  }
  if (!c["links"].is_array()) c["links"] = json::array();
  if (!c["receipts"].is_object()) c["receipts"] = json::object();
  if (!c["requests"].is_object()) c["requests"] = json::object();
  if (!c["queued"].is_object()) c["queued"] = json::object();
  return c;
}

// Gives two digits per byte, so 8 bytes make 16 characters. The generator is static: it is seeded
// on the first call and goes on from there, which keeps later results different from earlier ones.
std::string pseudo_random_hex(std::size_t bytes) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes * 2; ++i) out.push_back(digits[random() % 16]);
  return out;
}

// The id is made on first use and then kept in the state, because handles contain it: with a new
// id, local_session would no longer recognise handles given out before.
std::string machine_id(Gateway& gw) {
  json& c = collab(gw);
  if (!c["machine"].is_string()) {
    c["machine"] = pseudo_random_hex(8);
    gw.state_changed();
  }
  return c["machine"].get<std::string>();
}

// The `id` of a pairing string's payload ("palvenorp2p1:" and unpadded URL-safe base64 JSON).
std::optional<std::string> pairing_endpoint_id(std::string_view pairing) {
  constexpr std::string_view prefix = "palvenorp2p1:";
  if (!pairing.starts_with(prefix)) return std::nullopt;
  auto payload = base64_decode(pairing.substr(prefix.size()), base64_url_safe_no_pad);
  if (!payload) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
  // next check handles it together with well-formed JSON of the wrong shape.
  const json parsed = json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_string()) return std::nullopt;
  return parsed["id"].get<std::string>();
}

std::string machine_name() {
  // The last byte is withheld from the call and stays zero, because a name cut to fit need not be
  // terminated. A failed call or an empty name falls back to a fixed text.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "this machine";
  return host;
}

std::string handle_of(Gateway& gw, const std::string& session_id) { return machine_id(gw) + "/" + session_id; }

json participant(Gateway& gw, const std::string& id, const Session& s) {
  return json{{"handle", handle_of(gw, id)}, {"session_id", id}, {"title", s.record.value("title", "")},
              {"agent_id", s.record.value("agent_id", "echo")}, {"machine", machine_id(gw)},
              {"machine_name", machine_name()}};
}

// The session a handle names on this machine ("machine/session" or a bare session id).
std::string local_session(Gateway& gw, const std::string& handle) {
  // With machine id ab12, the handle ab12/s1 gives s1, the bare s1 gives s1, and ff00/s1 gives an
  // empty string, which send reports as a chat that is not here. The split is at the first slash.
  auto slash = handle.find('/');
  if (slash == std::string::npos) return handle;
  if (handle.substr(0, slash) != machine_id(gw)) return {};
  return handle.substr(slash + 1);
}

// Extends the participant record with what a chat list shows. Archived depends on hidden_at being
// present, whatever its value, and a chat with no reception_paused member accepts messages.
json chat_entry(Gateway& gw, const std::string& id, const Session& s) {
  json entry = participant(gw, id, s);
  entry["state"] = s.record.value("state", "idle");
  entry["archived"] = s.record.contains("hidden_at");
  entry["accepts_messages"] = !s.record.value("reception_paused", false);
  entry["parent"] = s.record.value("parent", json());
  return entry;
}

}  // namespace

namespace collab_methods {

awaitable<json> settings(Call& call) { co_return collab(call.gw)["settings"]; }

// Changes are made on a copy and stored only after each given member has passed its check, so one
// bad value leaves the stored settings as they were. Members that are not given keep their values,
// and the reply is the complete merged settings.
awaitable<json> set_settings(Call& call) {
  const json& given = call.params["settings"];
  json next = collab(call.gw)["settings"];
  for (const char* flag : {"enabled", "global_access"}) {
    if (given.contains(flag)) {
      if (!given[flag].is_boolean()) throw invalid_params(std::string("`settings.") + flag + "` must be a boolean");
      next[flag] = given[flag];
    }
  }
  if (given.contains("max_children")) {
    const json& n = given["max_children"];
    // The type is tested first, so a negative number, a fraction or a string is refused before get
    // converts it. The message spells out 16 and must be changed together with max_children_limit.
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() < 1 || n.get<std::uint64_t>() > max_children_limit) {
      throw invalid_params("`settings.max_children` must be 1 to 16");
    }
    next["max_children"] = n;
  }
  if (given.contains("default_workspace")) {
    const std::string v = text_member(given, "default_workspace");
    if (v != "shared" && v != "worktree") throw invalid_params("`settings.default_workspace` must be shared or worktree");
    next["default_workspace"] = v;
  }
  if (given.contains("external")) {
    const std::string v = text_member(given, "external");
    if (v != "off" && v != "ask" && v != "auto") throw invalid_params("`settings.external` must be off, ask or auto");
    next["external"] = v;
  }
  collab(call.gw)["settings"] = next;
  call.gw.state_changed();
  co_return next;
}

awaitable<json> links(Call& call) { co_return json{{"links", collab(call.gw)["links"]}}; }

awaitable<json> agents(Call& call) {
  json list = json::array({{{"local", true}, {"machine", machine_id(call.gw)}, {"machine_name", machine_name()},
                            {"agent_id", "echo"}, {"display_name", "Echo"}}});
  // The local agent is listed first; linked machines follow unless local_only is set, and they are
  // always reported as unreachable here.
  if (!call.params.value("local_only", false)) {
    for (const auto& link : collab(call.gw)["links"]) {
      list.push_back(json{{"local", false}, {"machine", link["machine"]}, {"machine_name", link["machine_name"]},
                          {"reachable", false}});
    }
  }
  co_return json{{"agents", list}};
}

// Records one message in both chats: an out copy for the sender, an in copy for the recipient,
// then a delivery event for the sender. The receipt kept under the message id is what
// message_status returns and what set_reception later updates.
awaitable<json> send(Call& call) {
  Gateway& gw = call.gw;
  const std::string from_id = text_member(call.params, "session_id");
  Session& from = gw.require(from_id);
  json& c = collab(gw);
  const std::string request_id = text_member(call.params, "request_id");
  // A retried send with the same request id is one message.
  if (!request_id.empty() && c["requests"].contains(request_id)) {
    // The receipt is read as it stands now, so a retry made after the recipient resumed gets
    // delivered even though the first reply said queued.
    co_return c["receipts"].value(c["requests"][request_id].get<std::string>(), json());
  }
  const std::string to_handle = text_member(call.params, "to");
  const std::string to_id = local_session(gw, to_handle);
  // An empty id means the handle names another machine. That case, an unknown session and an
  // unlisted one all end in the same not-found error, before anything has been recorded.
  Session* to = to_id.empty() ? nullptr : gw.find(to_id);
  if (to == nullptr || !to->listed) throw failure(code_not_found, "no chat " + to_handle + " on this machine");
  const std::string message_id = gw.new_id("m");
  json receipt{{"message_id", message_id}, {"request_id", request_id.empty() ? json() : json(request_id)}};
  const bool paused = to->record.value("reception_paused", false);
  if (paused) {
    receipt["state"] = "queued";
    receipt["waiting"] = "paused";
  } else {
    receipt["state"] = "delivered";
  }
  json message{{"type", "agent_message"},
               {"message_id", message_id},
               {"from", participant(gw, from_id, from)},
               {"to", participant(gw, to_id, *to)},
               {"text", text_member(call.params, "text")},
               {"hops", call.params.value("hops", 0)},
               {"report", call.params.value("report", false)},
               {"reply_to", call.params.value("reply_to", json())},
               {"human", true}};
  json out = message;
  out["direction"] = "out";
  json in = message;
  in["direction"] = "in";
  // Both copies carry the same message id and differ only in direction. They go in before the
  // delivery event, so in the sender's chat the event follows the message it refers to.
  gw.append(from_id, out);
  gw.append(to_id, in);
  gw.append(from_id, json{{"type", "agent_message_delivery"}, {"receipt", receipt}, {"message_id", message_id},
                          {"state", receipt["state"]}});
  c["receipts"][message_id] = receipt;
  // Just the two session ids are kept: set_reception matches on the recipient and uses the sender
  // to report the delivery.
  if (paused) c["queued"][message_id] = json{{"from", from_id}, {"to", to_id}};
  // The request id is stored only once the message is recorded, so a send that failed earlier, for
  // instance on an unknown recipient, can be retried with the same id.
  if (!request_id.empty()) c["requests"][request_id] = message_id;
  gw.state_changed();
  co_return receipt;
}

awaitable<json> message_status(Call& call) {
  const std::string id = text_member(call.params, "message_id");
  json& receipts = collab(call.gw)["receipts"];
  // The check has to come before the lookup, since indexing with an unknown id would insert a null
  // receipt into the state.
  if (!receipts.contains(id)) throw failure(code_not_found, "no such message: " + id);
  co_return receipts[id];
}

// Pausing only appends the event; resuming also goes through the queue and settles each message
// held for this chat.
awaitable<json> set_reception(Call& call) {
  Gateway& gw = call.gw;
  const std::string id = text_member(call.params, "session_id");
  // Called for its check alone: the session has to exist before an event is appended to it.
  gw.require(id);
  gw.append(id, json{{"type", "reception_changed"}, {"paused", call.params["paused"]}});
  if (call.params["paused"].get<bool>()) co_return json();
  // Resumed: what waited for this chat arrives now, and each sender gets the delivered receipt.
  json& c = collab(gw);
  json& queued = c["queued"];
  // The loop header does not advance the iterator, because erase already returns the next entry;
  // advancing here as well would skip one.
  for (auto it = queued.begin(); it != queued.end();) {
    if (text_member(*it, "to") != id) {
      ++it;
      continue;
    }
    // A reference to the stored receipt, so message_status and a retried send see the new state
    // too.
    json& receipt = c["receipts"][it.key()];
    receipt["state"] = "delivered";
    receipt.erase("waiting");
    const std::string from_id = text_member(*it, "from");
    // The sender's session may no longer exist. Its event is then left out, but the receipt is
    // still updated and the queue entry still removed.
    if (gw.find(from_id) != nullptr) {
      gw.append(from_id, json{{"type", "agent_message_delivery"}, {"receipt", receipt}, {"message_id", it.key()},
                              {"state", "delivered"}});
    }
    // Erased last, because the key and the sender id are read from this entry above.
    it = queued.erase(it);
  }
  gw.state_changed();
  co_return json();
}

// Lists chats in the order the gateway holds them, leaving out unlisted ones and the caller's own.
// Archived chats appear only on request, and a query has to occur in the title or the id.
awaitable<json> chats(Call& call) {
  Gateway& gw = call.gw;
  const bool archived = call.params.value("include_archived", false);
  const std::string query = lower_text(text_member(call.params, "query"));
  const std::uint64_t limit = call.params.value("limit", default_chat_limit);
  json out = json::array();
  for (auto& [id, s] : gw.sessions()) {
    if (!s.listed || id == text_member(call.params, "session_id")) continue;
    if (!archived && s.record.contains("hidden_at")) continue;
    const std::string title = lower_text(s.record.value("title", ""));
    if (!query.empty() && title.find(query) == std::string::npos && id.find(query) == std::string::npos) continue;
    // Tested after the filters, so the limit counts matches and not sessions looked at: with 20,
    // the loop stops at the 21st match. A limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    out.push_back(chat_entry(gw, id, s));
  }
  co_return json{{"chats", out}};
}

// Gives a chat with its parent and its direct children; grandchildren are not followed.
awaitable<json> tree(Call& call) {
  Gateway& gw = call.gw;
  const std::string id = text_member(call.params, "session_id");
  Session& s = gw.require(id);
  json parent;
  const std::string parent_id = text_member(s.record.value("parent", json::object()), "session_id");
  // The parent stays null when the chat has none, or when the recorded one is gone or unlisted.
  if (Session* p = gw.find(parent_id); p != nullptr && p->listed) parent = chat_entry(gw, parent_id, *p);
  json children = json::array();
  // Sessions record their parent but not their children, so the children are found by going
  // through all sessions.
  for (auto& [cid, c] : gw.sessions()) {
    if (c.listed && text_member(c.record.value("parent", json::object()), "session_id") == id) {
      children.push_back(chat_entry(gw, cid, c));
    }
  }
  co_return json{{"self", chat_entry(gw, id, s)}, {"parent", parent}, {"children", children}};
}

// Turns the session's messages into plain text, one labelled entry each: a user message saying hi
// becomes User: hi. The text is added to the chat's participant record with the time it was read.
awaitable<json> transcript(Call& call) {
  Gateway& gw = call.gw;
  const std::string id = text_member(call.params, "session_id");
  Session& s = gw.require(id);
  std::string text;
  for (const auto& item : s.items) {
    const json& payload = item.value("payload", json::object());
    const std::string type = text_member(payload, "type");
    if (type != "user_message" && type != "agent_message") continue;
    std::string said;
    // The parts of one message are joined with nothing between them.
    for (const auto& part : payload.value("content", json::array())) said += text_member(part, "text");
    text += (type == "user_message" ? "User: " : "Agent: ") + said + "\n";
  }
  json entry = participant(gw, id, s);
  entry["text"] = text;
  entry["fetched_at_ms"] = now_ms();
  entry["archived"] = s.record.contains("hidden_at");
  co_return entry;
}

awaitable<json> whoami(Call& call) {
  const std::string id = text_member(call.params, "session_id");
  call.gw.require(id);
  co_return json{{"handle", handle_of(call.gw, id)}, {"machine", machine_id(call.gw)}, {"machine_name", machine_name()}};
}

awaitable<json> pairing(Call& call) {
  const auto& pairing = call.gw.settings().pairing;
  if (!pairing) throw failure(-32000, "this gateway does not serve peers over the relay; run gw p2p --enable");
  co_return json{{"machine", machine_id(call.gw)}, {"machine_name", machine_name()}, {"pairing", *pairing}};
}

// Makes a token of 32 hex digits and hands it out in the reply. Digests are kept by machine name,
// so minting again for the same machine replaces the earlier one.
awaitable<json> mint_token(Call& call) {
  json& c = collab(call.gw);
  const std::string token = pseudo_random_hex(16);
  // Only the token's digest is kept: enough to recognise the token, not to reuse it.
  c["minted"][text_member(call.params, "machine")] = sha256_hex(token);
  call.gw.state_changed();
  co_return json{{"token", token}};
}

// Adds a link or replaces the one for the same machine, so a machine has one entry. The pairing
// string is decoded first, and a bad one is refused before the list is touched.
awaitable<json> set_link(Call& call) {
  const std::string machine = text_member(call.params, "machine");
  const std::string pairing = text_member(call.params, "pairing");
  auto endpoint_id = pairing_endpoint_id(pairing);
  if (!endpoint_id) throw invalid_params("`pairing` is not a pairing string");
  json link{{"machine", machine},
            {"machine_name", call.params.value("machine_name", machine)},
            {"endpoint_id", *endpoint_id},
            {"pairing", pairing},
            {"token_sha256", sha256_hex(text_member(call.params, "token"))},
            {"scoped", true},
            {"reachable", false}};
  json& links = collab(call.gw)["links"];
  auto it = std::find_if(links.begin(), links.end(), [&](const json& l) { return l.value("machine", "") == machine; });
  if (it != links.end()) {
    *it = link;
  } else {
    links.push_back(link);
  }
  call.gw.state_changed();
  co_return json();
}

awaitable<json> remove_link(Call& call) {
  json& links = collab(call.gw)["links"];
  const std::string machine = text_member(call.params, "machine");
  // remove_if moves the kept links to the front and erase drops the rest. If no link matches, the
  // list stays the same and the call still succeeds.
  links.erase(std::remove_if(links.begin(), links.end(), [&](const json& l) { return l.value("machine", "") == machine; }),
              links.end());
  call.gw.state_changed();
  co_return json();
}

}  // namespace collab_methods

}  // namespace palv::testkit::gw
