#pragma once
// The page's Linear commands. Each runs as its own task; a failure rejects the call with the
// LinearError object.

#include <asio/awaitable.hpp>

#include "framework/command.hpp"

namespace palv::integrations {

// linear_connect {key}: checks a pasted key with Linear and saves it.
asio::awaitable<void> linear_connect_command(fw::CommandRequest& request);
// linear_status: whether a key is saved, and whose. Never asks Linear.
asio::awaitable<void> linear_status_command(fw::CommandRequest& request);
// linear_disconnect: deletes the saved key.
asio::awaitable<void> linear_disconnect_command(fw::CommandRequest& request);
// linear_issues {query?, mine, limit?}: open issues, the user's open issues, or a search with
// an exact issue key found directly and put first.
asio::awaitable<void> linear_issues_command(fw::CommandRequest& request);
// linear_issue {key}: one issue with its description, comments and branch name.
asio::awaitable<void> linear_issue_command(fw::CommandRequest& request);

}  // namespace palv::integrations
