#pragma once
// A subsystem's commands as the page calls them: for each, its name, its declared arguments
// and its body. Every subsystem exports one table of its own; the shell joins them once into
// the dispatcher's table, which the allow-list and the page's wrappers are checked against.

#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "framework/command.hpp"

namespace palv::commands {

enum class ArgType {
  text,
  boolean,
  u16,
  u64,
  i32,
  integer,        // a non-negative count of 32 bits
  any,            // any JSON value, passed on unchanged
  channel,        // a page channel reference
  net_machines,   // array of {name, host_id}
  u16_array,
  rect,           // {x, y, width, height}
  notification,   // {title, body, sound?}
  app_icon_state,
  slack_kind,     // "user" or "bot", or a map of one of them to null
  raw_body,       // the call's raw bytes instead of JSON keys
};

// One declared argument: absent and null alike mean "not given".
struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

enum class CommandKind { sync, async };

// A sync body runs on the thread that delivers the page's message and has answered the
// request (or moved it on) when it returns.
using SyncBody = std::function<void(fw::CommandRequest&)>;
// An async body is the command's task: the dispatcher starts it once, on a strand of its own
// (or on the gateway thread), and it answers the request. An exception that escapes it
// rejects the request with its text. A body that captures state is kept by the table for the
// process's life, so its coroutine may use the captures.
using AsyncBody = std::function<asio::awaitable<void>(fw::CommandRequest&)>;

struct CommandEntry {
  std::string_view name;
  std::span<const ArgSpec> args;
  std::variant<SyncBody, AsyncBody> body;
  // The task runs on the gateway thread: a command that only waits on a gateway connection.
  bool on_gateway_thread = false;
};

using CommandTable = std::vector<CommandEntry>;

inline CommandKind kind_of(const CommandEntry& entry) {
  return std::holds_alternative<SyncBody>(entry.body) ? CommandKind::sync : CommandKind::async;
}

inline constexpr std::span<const ArgSpec> no_args{};

// A body that answers the request (or hands it on to answer later) before it returns, run as
// the command's task.
inline AsyncBody in_task(void (*body)(fw::CommandRequest&)) {
  return [body](fw::CommandRequest& request) -> asio::awaitable<void> {
    body(request);
    co_return;
  };
}

}  // namespace palv::commands
