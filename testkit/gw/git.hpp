#pragma once
// git on the workspace folders, always as an argument vector (Debian's git on PATH).

#include "gw/gateway.hpp"
#include "gw/process.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace palv::testkit::gw {

// Runs `git -C dir ARGS...`; the result's output holds stdout and stderr together.
asio::awaitable<ProcessResult> git_args(Gateway& gw, const std::string& dir, const std::vector<std::string>& args);
// The same with the arguments listed, so that callers build no temporary inside co_await.
template <class... Args>
asio::awaitable<ProcessResult> git(Gateway& gw, const std::string& dir, const Args&... args) {
  return git_args(gw, dir, std::vector<std::string>{std::string(args)...});
}

// The checked-out branch of `dir`, or nullopt when it is no git repository or detached.
asio::awaitable<std::optional<std::string>> current_branch(Gateway& gw, const std::string& dir);

// Adds a worktree of the repository at `workspace` on a new `branch` from `base_ref`
// (HEAD when empty), beside the repository. Returns its path; throws Failure.
asio::awaitable<std::string> add_worktree(Gateway& gw, const std::string& workspace, const std::string& branch,
                                          const std::string& base_ref);

}  // namespace palv::testkit::gw
