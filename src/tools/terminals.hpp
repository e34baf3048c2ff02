#pragma once
// Terminals on any connected machine. Each one runs over a terminal stream of its own, owned
// by one pump task that carries the gateway's frames to the page and the page's input to the
// gateway. TerminalManager registers them by id; its lock is held for one map operation at a
// time, never across a dial, a queue wait, a frame write or a send to the page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/bounded_queue.hpp"
#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "gateway/manager.hpp"
#include "gateway/target.hpp"
#include "tools/state.hpp"
#include "tools/terminal_stream.hpp"

namespace palv::tools {

struct ResizeInput {
  std::uint16_t cols = 0, rows = 0;
};
// Data: bytes typed into the terminal.
using TerminalInput = std::variant<std::string, ResizeInput>;

inline constexpr std::size_t terminal_input_capacity = 256;
inline constexpr std::chrono::seconds terminal_dial_limit{15};

struct CloseSignal {};

struct TerminalHandle {
  gateway::GatewayTarget target;
  std::string session_id;
  std::uint64_t attachment_id = 0;
  std::optional<std::string> page;
  BoundedSender<TerminalInput> input;
  // Nothing is sent on it: dropping the handle drops it, which ends the pump.
  OneshotSender<CloseSignal> close;
};

// Called once when the page has taken a message in, or when it is known that it never will.
using OutputTaken = std::function<void()>;

// Where a terminal's output goes: raw output bytes, one message per frame, and JSON control
// messages. A send reports whether the page took it; `taken`, when set, is called as above.
class TerminalOutput {
 public:
  virtual ~TerminalOutput() = default;
  virtual bool send_bytes(std::string bytes, OutputTaken taken) = 0;
  virtual bool send_message(std::string json_text, OutputTaken taken) = 0;
};

// Output sent to the page that it has not taken yet, per terminal: past this the pump reads no
// further frame until the page catches up, so that a flood into a slow page waits in the
// gateway's stream (and the shell writing it) rather than in this process. Nothing is dropped.
inline constexpr std::size_t terminal_output_window_bytes = 4u << 20;
// What each message counts for on top of its bytes, so that a flood of empty frames is bounded too.
inline constexpr std::size_t terminal_output_message_cost = 64;

struct TerminalOpenArgs {
  std::string host_id;
  std::uint16_t cols = 0, rows = 0;
  std::optional<std::string> page, chat, cwd;
};

// Opens a terminal: a stream of its own asking `pty.attach`, checked, registered and pumped.
// Replies {id, shell}; errors are the page's texts.
asio::awaitable<Result<nlohmann::json>> terminal_open(gateway::GatewayManager& gateways, TerminalManager& terminals,
                                                      TerminalOpenArgs args, std::shared_ptr<TerminalOutput> output);

// Queues input for the terminal's pump, waiting for room. Error: "terminal closed".
asio::awaitable<Status> send_terminal_input(TerminalManager& terminals, std::uint64_t id, TerminalInput input);
// Lets go of the terminal on this side only; its session on the gateway goes on.
asio::awaitable<void> terminal_close(TerminalManager& terminals, std::uint64_t id);
// Asks the gateway, over a fresh stream, to end the terminal's session.
asio::awaitable<Status> terminal_end(gateway::GatewayManager& gateways, TerminalManager& terminals, std::uint64_t id);
// Releases every terminal opened with a page id other than `page`; those without one stay.
asio::awaitable<void> release_other_pages(TerminalManager& terminals, const std::string& page);

// Starts the pump on a strand of its own made from `executor`: output loop, input loop and
// close watch on one task until the first ends; then the terminal is removed and at most one
// last message ("exit" or "closed") is sent. The pump holds `terminals` by reference until it ends.
void spawn_terminal_pump(const asio::any_io_executor& executor, TerminalManager& terminals, std::uint64_t id,
                         PtyStream stream, BoundedReceiver<TerminalInput> input, OneshotReceiver<CloseSignal> close,
                         std::shared_ptr<TerminalOutput> output);

// The frames one input item becomes: a resize, or the data in frames of at most
// max_frame_payload bytes (one empty frame for empty data).
std::vector<std::string> input_frames(const TerminalInput& item);

// The control messages, compact, members in their fixed order.
std::string ready_message();
std::string restore_message(std::uint16_t cols, std::uint16_t rows);
std::string exit_message(std::uint32_t code);
std::string closed_message(const std::string& text);

}  // namespace palv::tools
