// Slack user names through users.info, remembered per command call. Apart from the readers of
// slack_messages.cpp, which are plain code, because this one is a coroutine.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/notify.hpp"
#include "core/spawn.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_messages.hpp"

namespace palv::integrations {
namespace {

using namespace asio::experimental::awaitable_operators;

// What the lookup's workers share with the lookup, which may stop waiting for them at its
// deadline while they are still in a call: they keep it alive until their calls end.
struct NameLookupState {
  std::mutex mutex;  // guards the members below
  std::vector<std::string> ids;
  std::size_t next = 0;
  SlackUserNames found;
  std::optional<SlackError> failed;
  std::size_t running = 0;
  bool abandoned = false;  // the lookup has gone: take no further id
  Notify all_done;         // the last worker has ended
};

// However the lookup ends (its deadline, its command cancelled), its workers take no further id.
struct AbandonOnExit {
  std::shared_ptr<NameLookupState> state;
  ~AbandonOnExit() {
    std::lock_guard lock(state->mutex);
    state->abandoned = true;
  }
};

// Takes the next id until there is none, the lookup failed or it has gone.
asio::awaitable<void> look_up_names(Runtime& runtime, std::string token, std::shared_ptr<NameLookupState> state) {
  for (;;) {
    std::string id;
    {
      std::lock_guard lock(state->mutex);
      if (state->abandoned || state->failed || state->next == state->ids.size()) break;
      id = state->ids[state->next++];
    }
    SlackUserNames one;
    std::optional<Result<std::string, SlackError>> name;
    try {
      name = co_await slack_user_name(runtime, token, id, one);
    } catch (const std::exception& e) {
      name = Err{SlackError{SlackErrorCode::other, std::string("Looking up a Slack user failed: ") + e.what()}};
    }
    {
      std::lock_guard lock(state->mutex);
      if (*name) {
        state->found[id] = std::move(*name).value();
      } else if (!state->failed) {
        state->failed = std::move(*name).error();
      }
    }
  }
  bool last = false;
  {
    std::lock_guard lock(state->mutex);
    last = --state->running == 0;
  }
  if (last) state->all_done.notify_one();
}

}  // namespace

asio::awaitable<Result<std::string, SlackError>> slack_user_name(Runtime& runtime, std::string token,
                                                                 std::string user_id, SlackUserNames& names) {
  if (auto known = names.find(user_id); known != names.end()) co_return known->second;
  SlackParams params{{"user", user_id}};
  SlackReply reply = co_await slack_api_call(runtime, std::move(token), "users.info", std::move(params));
  std::string name = user_id;
  if (!reply) {
    const SlackErrorCode code = reply.error().code;
    if (code != SlackErrorCode::not_found && code != SlackErrorCode::other) co_return Err{std::move(reply).error()};
  } else if (auto user = reply.value().find("user"); user != reply.value().end()) {
    if (auto found = slack_profile_name(*user)) name = std::move(*found);
  }
  names[user_id] = name;
  co_return name;
}

asio::awaitable<Result<void, SlackError>> slack_user_names(Runtime& runtime, Clock& clock, std::string token,
                                                           const std::vector<std::string>& ids, SlackUserNames& names,
                                                           SlackNameLookup how) {
  auto state = std::make_shared<NameLookupState>();
  std::set<std::string_view> asked;
  for (const auto& id : ids) {
    if (state->ids.size() == how.at_most) break;
    if (!names.contains(id) && asked.insert(id).second) state->ids.push_back(id);
  }
  if (state->ids.empty()) co_return Result<void, SlackError>{};
  const auto deadline = clock.steady_now() + how.deadline;
  const std::size_t workers = std::clamp<std::size_t>(how.at_once, 1, state->ids.size());
  state->running = workers;
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < workers; ++i) {
    spawn_logged(executor, look_up_names(runtime, token, state),
                 {.target = "slack", .message = "Slack user name lookup ended by an exception"});
  }
  const AbandonOnExit abandon{state};
  co_await (state->all_done.notified() || clock.sleep_until(deadline));
  std::lock_guard lock(state->mutex);
  if (state->failed) co_return Err{*state->failed};
  for (auto& [id, name] : state->found) names[id] = name;
  co_return Result<void, SlackError>{};
}

}  // namespace palv::integrations
