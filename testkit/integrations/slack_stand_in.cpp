/*
 * Serves a handful of Slack methods over loopback HTTP from an in-memory workspace guarded by one
 * mutex. Each method has a responder that ends in answer(), which logs the call, uses up a queued
 * fault for that method, checks the token and then picks the branch for the method. Calls of
 * users.info first pass through look_up(), which can hold them on a condition variable so that a
 * test can measure how many a client sends in parallel. Stopping has to wake those held calls
 * before the HTTP server is stopped.
 */
#include "integrations/slack_stand_in.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>

namespace palv::testkit {
namespace {

using Json = nlohmann::json;

// Only these paths get a responder; others fall to the unknown_method fallback. A new method needs
// an entry here and a branch in answer().
constexpr const char* methods[] = {"auth.test", "users.info", "conversations.replies", "conversations.info",
                                   "conversations.open", "chat.postMessage"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns %XX into one byte: "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two
// hex digits after it is kept literally.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so "%4" at the end is copied unchanged. The loop's
    // own ++i steps over the percent sign, hence only 2 more below.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at & and = before decoding, so an encoded %26 or %3D stays part of its value. "a=1&b"
// gives (a, 1) and (b, empty). Repeated keys are all kept, in order.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without this an empty body would give one pair of empty strings.
  if (body.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto end = body.find('&', start);
    const std::string_view piece = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    const auto eq = piece.find('=');
    out.emplace_back(percent_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

ScriptedReply ok_reply(Json body) {
  body["ok"] = true;
  return ScriptedReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

}  // namespace

// Returns nullopt only if the key is absent; a field sent with no value gives an empty string.
std::optional<std::string> SlackCall::field(std::string_view key) const {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return std::nullopt;
}

struct SlackStandIn::Model {
  struct Thread {
    std::vector<Json> messages;
    std::size_t page_size = 200;
  };
  mutable std::mutex mutex;
  std::map<std::string, SlackIdentityFixture> tokens;
  std::map<std::string, Json> users;
  std::map<std::string, Json> channels;
  std::map<std::string, Thread> threads;  // channel + " " + root ts
  std::map<std::string, std::vector<ScriptedReply>> faults;
  std::map<std::string, std::string> dms;  // user id -> channel id
  std::vector<SlackCall> calls;
  std::vector<Json> posted;
  bool endless_cursor = false;
  std::size_t page_filler = 0;
  // users.info calls in at once, and the hold on them.
  std::condition_variable lookups_changed;
  std::size_t lookups_now = 0;
  // A high-water mark: it only rises and is not reset when lookups finish or a new hold begins.
  std::size_t lookups_most = 0;
  std::size_t lookups_held_until = 0;
  // Starts true, so lookups pass straight through until a test asks for a hold.
  bool lookups_released = true;
  bool stopping = false;
  std::set<std::string> hung_users;

  // Counts the call in, waits while a hold is on, answers, then counts it out. The lock is dropped
  // before answer(), which takes the same mutex itself.
  ScriptedReply look_up(const RecordedRequest& request) {
    const std::string user = SlackCall{.form = decode_form(request.body)}.field("user").value_or("");
    {
      std::unique_lock lock(mutex);
      // A hung lookup is not counted as being in, so it neither raises the maximum nor helps to
      // release a hold. Its answer() call serves to log it and may use up a queued fault; the
      // reply is thrown away.
      if (hung_users.contains(user)) {
        lock.unlock();
        (void)answer("users.info", request);
        return ScriptedReply{.hang = true};
      }
      // The increment comes first, so the call counts itself: with two already in, the third makes
      // the maximum at least 3.
      lookups_most = std::max(lookups_most, ++lookups_now);
      // With a hold until 3, the first two calls wait and the third frees all of them. The flag
      // then stays set, so later calls do not wait, even when fewer are in.
      if (lookups_now >= lookups_held_until) lookups_released = true;
      lookups_changed.notify_all();
      // Bounded, so that a client that never sends enough ends its test rather than hanging it.
      lookups_changed.wait_for(lock, std::chrono::seconds(30), [&] { return lookups_released || stopping; });
    }
    ScriptedReply reply = answer("users.info", request);
    std::lock_guard lock(mutex);
    // Counted out only after the answer is built, so calls that overlap while answering still
    // count as being in at once.
    --lookups_now;
    return reply;
  }

  // Expects the method name without the /api/ prefix. The lock is held throughout, so replies()
  // runs under it and must not take it again.
  ScriptedReply answer(const std::string& method, const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    SlackCall call;
    call.method = method;
    call.authorization = request.header("Authorization").value_or("");
    call.content_type = request.header("Content-Type").value_or("");
    call.body = request.body;
    call.form = decode_form(request.body);
    // Logged before faults and the token check, so failed calls are recorded too.
    calls.push_back(call);
    // Faults are queued per method and used first in, first out, before the token is looked at. A
    // used-up queue stays in the map, hence the check for empty.
    if (auto f = faults.find(method); f != faults.end() && !f->second.empty()) {
      ScriptedReply reply = std::move(f->second.front());
      f->second.erase(f->second.begin());
      return reply;
    }
    // "Bearer " is 7 characters long, so "Bearer abc" gives "abc". A missing header or another
    // scheme gives an empty token and so not_authed, while an unknown token gives invalid_auth.
    const std::string token = call.authorization.starts_with("Bearer ") ? call.authorization.substr(7) : "";
    auto who = tokens.find(token);
    if (token.empty()) return error("not_authed");
    if (who == tokens.end()) return error("invalid_auth");
    const SlackIdentityFixture& id = who->second;
    if (method == "auth.test") {
      return ok_reply({{"url", id.url}, {"team", id.team}, {"user", id.user}, {"team_id", id.team_id},
                       {"user_id", id.user_id}});
    }
    if (method == "users.info") {
      auto user = users.find(call.field("user").value_or(""));
      if (user == users.end()) return error("user_not_found");
      return ok_reply({{"user", user->second}});
    }
    if (method == "conversations.info") {
      auto channel = channels.find(call.field("channel").value_or(""));
      if (channel == channels.end()) return error("channel_not_found");
      return ok_reply({{"channel", channel->second}});
    }
    if (method == "conversations.replies") {
      // std::stoul and substr throw on a malformed cursor, and the catch turns that into an API
      // error. A limit that is not a number ends up as invalid_cursor as well.
      try {
        return replies(call);
      } catch (const std::exception&) {
        return error("invalid_cursor");
      }
    }
    if (method == "conversations.open") {
      const std::string user = call.field("users").value_or("");
      if (!users.contains(user)) return error("user_not_found");
      // The id is built from the size before insertion: the first user gets D100, the second D101.
      // For a user already present emplace changes nothing, so reopening a DM returns the same
      // channel.
      auto [at, fresh] = dms.emplace(user, "D" + std::to_string(dms.size() + 100));
      return ok_reply({{"channel", {{"id", at->second}}}});
    }
    if (method == "chat.postMessage") {
      const std::string channel = call.field("channel").value_or("");
      // Only channels handed out by conversations.open accept messages; one known just from
      // add_channel is refused.
      const bool known = std::any_of(dms.begin(), dms.end(), [&](const auto& dm) { return dm.second == channel; });
      if (!known) return error("channel_not_found");
      posted.push_back({{"channel", channel}, {"text", call.field("text").value_or("")},
                        {"mrkdwn", call.field("mrkdwn").value_or("")}, {"token", token}});
      // Every post gets the same ts, so it cannot tell messages apart.
      return ok_reply({{"channel", channel}, {"ts", "1700000000.000100"}});
    }
    return error("unknown_method");
  }

  // Builds one page. With 5 messages and a page size of 3, the first page holds messages 0, 1, 2
  // and the cursor next:3; the second holds 0, 3, 4 and an empty cursor. The caller must hold the
  // mutex.
  ScriptedReply replies(const SlackCall& call) {
    auto thread = threads.find(call.field("channel").value_or("") + " " + call.field("ts").value_or(""));
    if (thread == threads.end()) return error("thread_not_found");
    const auto& all = thread->second.messages;
    std::size_t limit = thread->second.page_size;
    // The call can lower the page size but not raise it. A page needs room for two messages to get
    // past the root; with a limit of 1 the cursor stays at next:1.
    if (auto l = call.field("limit")) limit = std::min<std::size_t>(limit, std::stoul(*l));
    // A cursor is "next:" plus an index into the messages. substr(5) cuts the five-character
    // prefix, and without a cursor reading starts at 1, just after the root.
    const std::optional<std::string> cursor = call.field("cursor");
    // Has to come before the cursor is parsed, because "again" carries no number and std::stoul
    // would throw on it.
    if (cursor && endless_cursor) {
      return ok_reply({{"messages", Json::array()}, {"has_more", true},
                       {"response_metadata", {{"next_cursor", "again"}}}});
    }
    // The root heads every page; the replies follow from the cursor's offset.
    const std::size_t offset = cursor ? std::stoul(cursor->substr(5)) : 1;
    Json page = Json::array();
    if (!all.empty()) page.push_back(all.front());
    std::size_t i = offset;
    for (; i < all.size() && page.size() < limit; ++i) page.push_back(all[i]);
    Json body = {{"messages", page}, {"has_more", i < all.size()}};
    // Makes the body larger without touching the messages, so a client's handling of big replies
    // can be tested.
    if (page_filler > 0) body["x_filler"] = std::string(page_filler, 'x');
    // In endless mode even a first page that holds the whole thread gets a cursor, though has_more
    // is then false.
    if (i < all.size() || endless_cursor) {
      body["response_metadata"] = {{"next_cursor", "next:" + std::to_string(i)}};
    } else {
      // The last page carries an empty cursor rather than none, so a client must take "" as the
      // end.
      body["response_metadata"] = {{"next_cursor", ""}};
    }
    return ok_reply(std::move(body));
  }
};

Result<std::unique_ptr<SlackStandIn>> SlackStandIn::start() {
  auto http = HttpStandIn::start();
  if (!http) return err(http.error());
  auto model = std::make_shared<Model>();
  // Each lambda owns a copy of the method name and a share of the model, so neither depends on
  // this function's locals.
  for (const char* method : methods) {
    http.value()->set_responder("POST", std::string("/api/") + method,
                                [model, name = std::string(method)](const RecordedRequest& request) {
                                  return name == "users.info" ? model->look_up(request) : model->answer(name, request);
                                });
  }
  http.value()->set_fallback(error("unknown_method", 200));
  return std::unique_ptr<SlackStandIn>(new SlackStandIn(std::move(http).value(), std::move(model)));
}

SlackStandIn::~SlackStandIn() { stop(); }
std::string SlackStandIn::origin() const { return http_->origin(); }
// The flag is set under the mutex so that a lookup about to wait cannot miss the wake-up. The lock
// is released before http_->stop(), because the woken calls need the mutex to finish their
// answers.
void SlackStandIn::stop() {
  {
    std::lock_guard lock(model_->mutex);
    model_->stopping = true;
    model_->lookups_changed.notify_all();
  }
  http_->stop();
}

void SlackStandIn::add_token(const std::string& token, SlackIdentityFixture identity) {
  std::lock_guard lock(model_->mutex);
  model_->tokens[token] = std::move(identity);
}
void SlackStandIn::add_user(const std::string& id, Json user) {
  std::lock_guard lock(model_->mutex);
  model_->users[id] = std::move(user);
}
void SlackStandIn::add_channel(const std::string& id, Json channel) {
  std::lock_guard lock(model_->mutex);
  model_->channels[id] = std::move(channel);
}
// The first message must be the root, since replies() puts it at the top of each page. Adding the
// same channel and root again replaces the thread.
void SlackStandIn::add_thread(const std::string& channel, const std::string& root_ts, std::vector<Json> messages,
                              std::size_t page_size) {
  std::lock_guard lock(model_->mutex);
  model_->threads[channel + " " + root_ts] = Model::Thread{std::move(messages), page_size};
}
void SlackStandIn::set_endless_cursor(bool on) {
  std::lock_guard lock(model_->mutex);
  model_->endless_cursor = on;
}
void SlackStandIn::set_page_filler(std::size_t bytes) {
  std::lock_guard lock(model_->mutex);
  model_->page_filler = bytes;
}
// Call it before the client sends its lookups: calls already in still count towards `count`. Zero
// turns the hold off for later calls.
void SlackStandIn::hold_user_lookups_until(std::size_t count) {
  std::lock_guard lock(model_->mutex);
  model_->lookups_held_until = count;
  model_->lookups_released = count == 0;
}
void SlackStandIn::hang_user_lookup(const std::string& id) {
  std::lock_guard lock(model_->mutex);
  model_->hung_users.insert(id);
}
std::size_t SlackStandIn::most_user_lookups_at_once() const {
  std::lock_guard lock(model_->mutex);
  return model_->lookups_most;
}
void SlackStandIn::enqueue_fault(const std::string& method, ScriptedReply reply) {
  std::lock_guard lock(model_->mutex);
  model_->faults[method].push_back(std::move(reply));
}

// ok and error are written after the extra members, so `extra` cannot override them. The
// Retry-After value is passed on as given, which allows malformed ones.
ScriptedReply SlackStandIn::error(std::string name, int status, std::optional<std::string> retry_after, Json extra) {
  extra["ok"] = false;
  extra["error"] = std::move(name);
  ScriptedReply reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = extra.dump()};
  if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
  return reply;
}

// Takes no model lock, since answer() needs it while this waits.
bool SlackStandIn::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  return http_->wait_for_requests(count, timeout);
}
std::vector<SlackCall> SlackStandIn::calls() const {
  std::lock_guard lock(model_->mutex);
  return model_->calls;
}
// Filters a copy of the log, so moving entries out of it leaves the model's own log intact.
std::vector<SlackCall> SlackStandIn::calls(std::string_view method) const {
  std::vector<SlackCall> out;
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}
std::vector<Json> SlackStandIn::posted() const {
  std::lock_guard lock(model_->mutex);
  return model_->posted;
}

}  // namespace palv::testkit
