#pragma once
// The page's Slack commands. Each runs as its own task; a failure rejects the call with the
// SlackError object (slack_share: the gateway's error object).

#include <asio/awaitable.hpp>

#include "framework/command.hpp"

namespace palv::integrations {

// slack_connect {token}: checks a pasted user or bot token with auth.test and saves it.
asio::awaitable<void> slack_connect_command(fw::CommandRequest& request);
// slack_disconnect {kind?}: forgets one token, or both.
asio::awaitable<void> slack_disconnect_command(fw::CommandRequest& request);
// slack_status: what is saved.
asio::awaitable<void> slack_status_command(fw::CommandRequest& request);
// slack_thread {url}: a titled plain-text copy of the thread a message link belongs to.
asio::awaitable<void> slack_thread_command(fw::CommandRequest& request);
// slack_notify {text}: a direct message from the bot to the user.
asio::awaitable<void> slack_notify_command(fw::CommandRequest& request);
// slack_share {hostId, machine?}: hands the bot to a machine's gateway (slack.set).
asio::awaitable<void> slack_share_command(fw::CommandRequest& request);

}  // namespace palv::integrations
