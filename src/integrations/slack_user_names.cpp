// Slack user names through users.info, remembered per command call. Apart from the readers of
// slack_messages.cpp, which are plain code, because this one is a coroutine.
#include "integrations/services.hpp"
#include "integrations/slack_messages.hpp"

namespace palv::integrations {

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

}  // namespace palv::integrations
