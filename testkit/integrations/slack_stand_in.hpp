#pragma once
// A stand-in of the Slack Web API on loopback HTTP: POST /api/<method> with a bearer token and
// a form body, answered from a small workspace model (tokens, users, channels, threads with
// cursor paging, DMs and posted messages), with faults that can be queued per method (any
// error name, HTTP statuses, Retry-After) and a log of every call as Slack received it.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "http/stand_in.hpp"

namespace palv::testkit {

struct SlackCall {
  std::string method{};
  std::string authorization{};  // the header as sent
  std::string content_type{};
  std::string body{};           // as sent
  std::vector<std::pair<std::string, std::string>> form{};  // decoded, in order

  // The first value of a form field.
  std::optional<std::string> field(std::string_view key) const;
};

struct SlackIdentityFixture {
  std::string user_id{};
  std::string user{};  // the handle auth.test reports
  std::string team_id{};
  std::string team{};
  std::string url{};   // the workspace address
};

class SlackStandIn {
 public:
  static Result<std::unique_ptr<SlackStandIn>> start();
  ~SlackStandIn();

  std::string origin() const;
  void stop();

  // A token that auth.test accepts with this identity.
  void add_token(const std::string& token, SlackIdentityFixture identity);
  // A user object as users.info answers it.
  void add_user(const std::string& id, nlohmann::json user);
  // A channel object as conversations.info answers it.
  void add_channel(const std::string& id, nlohmann::json channel);
  // The messages of the thread with this root (conversations.replies pages them, the root at
  // the top of every page, `page_size` at most per page, capped by the call's limit).
  void add_thread(const std::string& channel, const std::string& root_ts, std::vector<nlohmann::json> messages,
                  std::size_t page_size = 200);
  // Every conversations.replies page after the first keeps answering a cursor and no messages.
  void set_endless_cursor(bool on);
  // Every conversations.replies page also carries `bytes` of filler in a member Slack does not
  // define.
  void set_page_filler(std::size_t bytes);
  // users.info calls wait until `count` of them are in at once (then none waits any more), so
  // that a client asking one at a time is seen waiting.
  void hold_user_lookups_until(std::size_t count);
  // users.info for this user never answers (the connection is dropped when the stand-in stops).
  void hang_user_lookup(const std::string& id);
  // The most users.info calls that were in at once.
  std::size_t most_user_lookups_at_once() const;
  // The next call of `method` is answered with this reply instead.
  void enqueue_fault(const std::string& method, ScriptedReply reply);
  // {"ok":false,"error":name} (plus members) with this status and Retry-After.
  static ScriptedReply error(std::string name, int status = 200, std::optional<std::string> retry_after = {},
                             nlohmann::json extra = nlohmann::json::object());

  // Whether `count` calls (of any method) have come, waiting up to `timeout`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;
  // Calls so far, in order; those of one method.
  std::vector<SlackCall> calls() const;
  std::vector<SlackCall> calls(std::string_view method) const;
  // Messages posted with chat.postMessage: {channel, text, mrkdwn, token}.
  std::vector<nlohmann::json> posted() const;

  struct Model;

 private:
  SlackStandIn(std::unique_ptr<HttpStandIn> http, std::shared_ptr<Model> model)
      : http_(std::move(http)), model_(std::move(model)) {}
  std::unique_ptr<HttpStandIn> http_;
  std::shared_ptr<Model> model_;
};

}  // namespace palv::testkit
