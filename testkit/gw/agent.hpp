#pragma once
// The built-in agent "echo": it streams a prompt back, and a word at the start of the prompt
// makes it run a shell command through an approval ("run: CMD"), ask a question
// ("ask: QUESTION | OPTION | OPTION"), or fail ("fail"). No network, no model.

#include "gw/gateway.hpp"
#include "gw/process.hpp"

#include <asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace palv::testkit::gw {

// The running turn of one session, reached by the methods that act on it.
struct TurnControl {
  explicit TurnControl(asio::io_context& io) : wake(io) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::string session_id;
  std::string turn_id;
  bool cancelled = false;
  std::deque<std::string> steers;      // texts sent while the turn runs
  std::string approval_id;             // the approval the turn waits for
  std::optional<json> decision;        // its answer
  std::shared_ptr<ProcessHandle> process = std::make_shared<ProcessHandle>();
  asio::steady_timer wake;             // cancelled whenever one of the above changes
};

// Starts a turn for `text` on the session; the turn's events follow the reply.
std::string start_turn(Gateway& gw, const std::string& session_id, json content);
// Ends the turn at its next step: a streaming piece, a wait for an answer, a command.
void stop_turn(TurnControl& turn);

// The agent record of `agent_id` (the echo agent, or an unknown agent's bare record).
json agent_info(const std::string& agent_id);
// Every agent this gateway offers: echo, and the mock runtime once it is installed.
json agent_list(Gateway& gw);
// Whether chats can be started with `agent_id` here.
bool agent_installed(Gateway& gw, const std::string& agent_id);

}  // namespace palv::testkit::gw
