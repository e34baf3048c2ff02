// The command table: every command of the page in one place, in byte order of its name.
#include "shell/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "framework/command_task.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "gateway/page_registration.hpp"
#include "gateway/request.hpp"
#include "hosts/hosts.hpp"
#include "push/push_plugin.hpp"
#include "shell/app_icon.hpp"
#include "shell/args.hpp"
#include "shell/backend.hpp"
#include "shell/log_target.hpp"
#include "shell/reply.hpp"
#include "shell/setup.hpp"
#include "shell/update_failure.hpp"
#include "tools/answers.hpp"
#include "tools/ssh_config.hpp"
#include "tools/state.hpp"
#include "tools/terminals.hpp"

namespace palv::shell {
namespace {

// Names the bare true passed as async_entry's last argument, so that the table row says where the
// command runs.
constexpr bool gateway_thread = true;

// ---- declared arguments ----

using enum ArgType;
using commands::no_args;

// A third member of true marks an argument the page may leave out. The body has to read such a key
// with optional_arg, and the others with arg.
constexpr ArgSpec backend_set_args[] = {{"siteOrigin", text, true}, {"relayUrl", text, true}};
// Declared so that a malformed call is refused by check_args, although editor_open_body reads none
// of the three.
constexpr ArgSpec editor_open_args[] = {{"editor", text}, {"hostId", text}, {"path", text}};
constexpr ArgSpec machines_arg[] = {{"machines", net_machines}};
constexpr ArgSpec events_register_args[] = {{"channel", channel}, {"page", text}};
// params takes any JSON and goes to the gateway call as it is; hostId and method have to be text.
constexpr ArgSpec gw_request_args[] = {
    {"hostId", text}, {"method", text}, {"params", any}, {"page", text, true}};
constexpr ArgSpec notification_args[] = {{"options", notification}};
constexpr ArgSpec id_text_arg[] = {{"id", text}};
constexpr ArgSpec ports_claim_args[] = {{"port", u16}, {"pid", i32}};
constexpr ArgSpec ports_holders_args[] = {{"localPorts", u16_array}};
constexpr ArgSpec ports_open_args[] = {
    {"hostId", text}, {"remote", u16}, {"local", u16}, {"fallback", boolean}};
constexpr ArgSpec action_arg[] = {{"action", text}};
constexpr ArgSpec preview_open_args[] = {{"url", text}, {"rect", rect}};
constexpr ArgSpec on_arg[] = {{"on", boolean}};
constexpr ArgSpec rect_arg[] = {{"rect", rect}};
constexpr ArgSpec icon_arg[] = {{"state", app_icon_state}};
constexpr ArgSpec id_u64[] = {{"id", u64}};
// cols and rows are u16 here and are read as std::uint16_t in the body; the two have to change
// together.
constexpr ArgSpec terminal_open_args[] = {
    {"hostId", text}, {"cols", u16}, {"rows", u16}, {"onOutput", channel},
    {"page", text, true}, {"chat", text, true}, {"cwd", text, true}};
constexpr ArgSpec terminal_resize_args[] = {{"id", u64}, {"cols", u16}, {"rows", u16}};
constexpr ArgSpec terminal_write_args[] = {{"id", u64}, {"data", text}};

// ---- the shell's own bodies ----

// Arguments were checked before a body runs, so these reads succeed.
template <typename T>
T arg(const fw::CommandRequest& req, std::string_view key) {
  // T has to fit the ArgType declared for this key in the command's list, as std::uint64_t does
  // for u64. value() is taken without a test, so a key missing from that list loses the guarantee
  // that check_args gives.
  return std::move(req.arg<T>(key)).value();
}
// The outer result tells whether the read worked and the inner optional whether the page gave the
// argument, so value() here still leaves an empty optional for an argument left out.
template <typename T>
std::optional<T> optional_arg(const fw::CommandRequest& req, std::string_view key) {
  return std::move(req.optional_arg<T>(key)).value();
}

// The first call in a process may also resolve and log the configuration, inside backend_current.
Reply backend_config_body(fw::CommandRequest&) {
  return Reply::value(backend_view(backend_current()));
}

asio::awaitable<Reply> backend_config_set_body(fw::CommandRequest& req) {
  // An argument the page left out arrives as an empty optional, which means "none saved" and not
  // "leave as it is". A page that changes one setting therefore has to send the other one along.
  auto result = co_await backend_config_set(req.app(), optional_arg<std::string>(req, "siteOrigin"),
                                            optional_arg<std::string>(req, "relayUrl"));
  if (!result) co_return Reply::message(result.error());
  // Replies with the configuration after the change, in the same shape as backend_config, so the
  // page can replace its copy without a second call.
  co_return Reply::value(backend_view(result.value()));
}

Reply host_list_body(fw::CommandRequest&) { return Reply::value(hosts::host_list_value()); }

Reply last_gateway_update_failure_body(fw::CommandRequest& req) {
  auto value = read_update_failure(req.app().state<UpdateFailureSlot>());
  // The page gets JSON null when the slot holds no failure.
  return Reply::value(value ? std::move(*value) : nlohmann::json(nullptr));
}

asio::awaitable<Reply> set_app_icon_body(fw::CommandRequest& req) {
  // The value() on read_app_icon_state relies on the app_icon_state type in icon_arg; with a
  // looser declared type, an unknown state would reach it unchecked.
  set_app_icon(read_app_icon_state(arg<nlohmann::json>(req, "state")).value());
  co_return Reply::value(nlohmann::json(nullptr));
}

// The page's channel as the gateway events batcher sends to it.
class EventChannel final : public gateway::PageChannel {
 public:
  explicit EventChannel(fw::Channel channel) : channel_(std::move(channel)) {}
  // Sends with a callback that does nothing, for callers that don't need to know when the page
  // took the text.
  Status send_text(std::string json) override { return send_text_then(std::move(json), [] {}); }
  // The batch counts as taken once the page is handed it, so that GwEvents holds the next ones.
  Status send_text_then(std::string json, std::function<void()> taken) override {
    // send_json_text reports failure as false; it becomes an error Status here because the
    // PageChannel interface speaks in Status.
    if (!channel_.send_json_text(std::move(json), std::move(taken))) return err("the page is gone");
    return {};
  }

 private:
  fw::Channel channel_;
};

asio::awaitable<Reply> gw_request_body(fw::CommandRequest& req) {
  auto& manager = req.app().state<gateway::GatewayManager>();
  auto result = co_await gateway::gw_request(manager, arg<std::string>(req, "hostId"),
                                             arg<std::string>(req, "method"),
                                             arg<nlohmann::json>(req, "params"),
                                             optional_arg<std::string>(req, "page"));
  // Both outcomes are passed on through the _text forms, as text that is already JSON, so a
  // gateway answer is not parsed and written again on its way to the page.
  if (!result) co_return Reply::error_text(std::move(result).error());
  co_return Reply::value_text(std::move(result).value());
}

asio::awaitable<Reply> gw_events_register_body(fw::CommandRequest& req) {
  // The channel is held by shared_ptr because the registration takes it over and may use it after
  // this body has returned.
  auto channel = std::make_shared<EventChannel>(std::move(req.channel_arg("channel")).value());
  auto& terminals = req.app().state<tools::TerminalManager>();
  // Hands the terminal clean-up to the gateway code as a callback taking a page name. The capture
  // refers to the manager in the app's state, not to a local of this coroutine, and the callback
  // itself stays in the coroutine frame across the co_await.
  const gateway::ReleaseOtherTerminals release = [&terminals](const std::string& page) {
    return tools::release_other_pages(terminals, page);
  };
  auto text = co_await gateway::gw_events_register(
      req.app().state<gateway::GwEvents>(), req.app().state<gateway::GatewayManager>(),
      std::move(channel), arg<std::string>(req, "page"), release);
  co_return Reply::value_text(std::move(text));
}

// Terminals. Output goes to the page's `onOutput` channel.
class TerminalChannel final : public tools::TerminalOutput {
 public:
  explicit TerminalChannel(fw::Channel channel) : channel_(std::move(channel)) {}
  bool send_bytes(std::string bytes, tools::OutputTaken taken) override {
    // The channel takes a byte vector, so the string's bytes are copied over one to one, with no
    // text conversion; terminal output need not be valid UTF-8.
    return channel_.send_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(taken));
  }
  bool send_message(std::string json_text, tools::OutputTaken taken) override {
    return channel_.send_json_text(std::move(json_text), std::move(taken));
  }

 private:
  fw::Channel channel_;
};

// For commands with nothing to return: success answers JSON null, failure rejects with the error's
// text.
Reply done_or_text(const Status& done) {
  return done ? Reply::value(nlohmann::json(nullptr)) : Reply::message(done.error());
}

asio::awaitable<Reply> terminal_open_body(fw::CommandRequest& req) {
  // Created before the terminal is opened, because terminal_open takes the output as an argument.
  // The move into the call leaves this body without a reference of its own.
  auto output = std::make_shared<TerminalChannel>(std::move(req.channel_arg("onOutput")).value());
  // Filled by position, so the order here has to follow the members of TerminalOpenArgs; page,
  // chat and cwd have the same type, and swapping them would still compile.
  tools::TerminalOpenArgs args{arg<std::string>(req, "hostId"), arg<std::uint16_t>(req, "cols"),
                               arg<std::uint16_t>(req, "rows"), optional_arg<std::string>(req, "page"),
                               optional_arg<std::string>(req, "chat"), optional_arg<std::string>(req, "cwd")};
  auto opened = co_await tools::terminal_open(req.app().state<gateway::GatewayManager>(),
                                              req.app().state<tools::TerminalManager>(), std::move(args),
                                              std::move(output));
  if (!opened) co_return Reply::message(opened.error());
  co_return Reply::value(opened.value());
}
asio::awaitable<Reply> terminal_write_body(fw::CommandRequest& req) {
  // Keystrokes and size changes are two forms of the same TerminalInput and both go through
  // send_terminal_input; the type put in here decides which one it is.
  tools::TerminalInput data{arg<std::string>(req, "data")};
  auto sent = co_await tools::send_terminal_input(req.app().state<tools::TerminalManager>(),
                                                  arg<std::uint64_t>(req, "id"), std::move(data));
  co_return done_or_text(sent);
}
asio::awaitable<Reply> terminal_resize_body(fw::CommandRequest& req) {
  tools::TerminalInput size{tools::ResizeInput{arg<std::uint16_t>(req, "cols"), arg<std::uint16_t>(req, "rows")}};
  auto sent = co_await tools::send_terminal_input(req.app().state<tools::TerminalManager>(),
                                                  arg<std::uint64_t>(req, "id"), std::move(size));
  co_return done_or_text(sent);
}
asio::awaitable<Reply> terminal_close_body(fw::CommandRequest& req) {
  // Nothing is read back from the close, so the page gets null and no error text, unlike
  // terminal_end, whose failure is reported.
  co_await tools::terminal_close(req.app().state<tools::TerminalManager>(), arg<std::uint64_t>(req, "id"));
  co_return Reply::value(nlohmann::json(nullptr));
}
asio::awaitable<Reply> terminal_end_body(fw::CommandRequest& req) {
  // Needs the gateway manager as well as the terminal manager, which terminal_close does without.
  auto ended = co_await tools::terminal_end(req.app().state<gateway::GatewayManager>(),
                                            req.app().state<tools::TerminalManager>(), arg<std::uint64_t>(req, "id"));
  co_return done_or_text(ended);
}

// Tools, as this platform answers them.
Reply tool(const tools::ToolReply& r) { return r ? Reply::value(r.value()) : Reply::error(r.error()); }

// Converts the checked "machines" list in the page's order. The value() on each item relies on the
// net_machines type in machines_arg, so use this only in commands that declare that list.
std::vector<tools::NetMachine> machines_of(const fw::CommandRequest& req) {
  std::vector<tools::NetMachine> out;
  for (const auto& item : arg<nlohmann::json>(req, "machines")) {
    out.push_back(tools::read_net_machine(item).value());
  }
  return out;
}

// Answers every ports_ command of the table. It reads no argument, so their declared lists serve
// only to refuse malformed calls before this point.
asio::awaitable<Reply> ports_body(fw::CommandRequest& req) {
  co_return tool(tools::ports_unavailable(req.app().state<tools::PortForwards>()));
}
asio::awaitable<Reply> preview_open_body(fw::CommandRequest&) { co_return tool(tools::preview_open()); }
asio::awaitable<Reply> preview_capture_body(fw::CommandRequest&) {
  co_return tool(tools::preview_capture());
}
Reply preview_navigate_body(fw::CommandRequest&) { return tool(tools::preview_navigate()); }
Reply preview_pick_body(fw::CommandRequest& req) {
  // Pick and close work on the shared PreviewState; the other preview bodies answer without the
  // app's state.
  return tool(tools::preview_pick(req.app().state<tools::PreviewState>(), arg<bool>(req, "on")));
}
Reply preview_close_body(fw::CommandRequest& req) {
  return tool(tools::preview_close(req.app().state<tools::PreviewState>()));
}
Reply preview_set_bounds_body(fw::CommandRequest&) { return tool(tools::preview_set_bounds()); }
asio::awaitable<Reply> editor_list_body(fw::CommandRequest&) { co_return tool(tools::editor_list()); }
asio::awaitable<Reply> editor_ssh_status_body(fw::CommandRequest&) {
  co_return Reply::value(tools::editor_ssh_status());
}
asio::awaitable<Reply> editor_ssh_install_body(fw::CommandRequest&) {
  co_return tool(tools::editor_ssh_install());
}
asio::awaitable<Reply> editor_set_machines_body(fw::CommandRequest& req) {
  co_return tool(tools::editor_set_machines(req.app().state<tools::EditorState>(), machines_of(req)));
}
asio::awaitable<Reply> editor_open_body(fw::CommandRequest&) { co_return tool(tools::editor_open()); }
asio::awaitable<Reply> editor_ssh_uninstall_body(fw::CommandRequest&) {
  auto ssh = tools::ssh_dir();
  // A failure to find the ssh directory and a failure to edit the file are folded into one Status,
  // so the page sees both behind the same message prefix. The editing is skipped when there is no
  // directory.
  Status removed = ssh ? tools::uninstall_editor_ssh_config(ssh.value()) : Status(err(ssh.error()));
  if (!removed) {
    co_return Reply::error({{"message", "Could not edit ~/.ssh/config: " + removed.error()}});
  }
  co_return Reply::value(nlohmann::json(nullptr));
}

// Push and the macOS notification commands, as this desktop answers them: local
// notifications go through the notification plug-in, and pushes are for phones.
asio::awaitable<Reply> macos_notification_body(fw::CommandRequest&) {
  // Shared by three table entries; the options of macos_send_notification are checked and then not
  // read.
  co_return Reply::message("notifications are posted through the notification plugin on this system");
}
asio::awaitable<Reply> push_register_device_body(fw::CommandRequest& req) {
  auto outcome = co_await push::push_register_device(req.app());
  // A push error is structured, so it is turned into JSON and dumped to text for error_text; a
  // success is already text and is passed on unchanged.
  if (!outcome) co_return Reply::error_text(dump_json(push::push_error_json(outcome.error())));
  co_return Reply::value_text(std::move(outcome).value());
}
asio::awaitable<Reply> push_take_launch_tap_body(fw::CommandRequest& req) {
  auto outcome = co_await push::push_take_launch_tap(req.app());
  if (!outcome) co_return Reply::error_text(dump_json(push::push_error_json(outcome.error())));
  co_return Reply::value_text(std::move(outcome).value());
}

// ---- the table ----

void send(fw::CommandRequest& req, Reply reply) {
  // The one place where a body's answer reaches the request: ok picks between resolving and
  // rejecting, and the JSON text is moved out of the reply.
  if (reply.ok) {
    req.resolve_json_text(std::move(reply.json_text));
  } else {
    req.reject_json_text(std::move(reply.json_text));
  }
}

// The shell's bodies return their answer; the table's bodies give it.
template <Reply (*body)(fw::CommandRequest&)>
void answer_now(fw::CommandRequest& req) {
  // If the body throws, send is not reached and the request is still unanswered; the catch in
  // CommandDispatcher::invoke then rejects it.
  send(req, body(req));
}
// The body is a template argument, so each command gets a plain function of its own and the entry
// needs no captured state. An exception passes through the co_await to the catch in run_async.
template <asio::awaitable<Reply> (*body)(fw::CommandRequest&)>
asio::awaitable<void> answer_later(fw::CommandRequest& req) {
  send(req, co_await body(req));
}

template <Reply (*body)(fw::CommandRequest&)>
commands::CommandEntry sync_entry(std::string_view name, std::span<const ArgSpec> args) {
  // args is a span, not a copy: the array behind it has to outlive every copy of the entry, which
  // the constexpr arrays at namespace scope do.
  return {name, args, commands::SyncBody(&answer_now<body>)};
}
template <asio::awaitable<Reply> (*body)(fw::CommandRequest&)>
commands::CommandEntry async_entry(std::string_view name, std::span<const ArgSpec> args,
                                   bool on_gateway_thread = false) {
  return {name, args, commands::AsyncBody(&answer_later<body>), on_gateway_thread};
}

// The command's task: the declared arguments, then the body. The entry is the task's own copy.
asio::awaitable<void> run_async(commands::CommandEntry entry, fw::CommandRequest& req) {
  try {
    // Refusing here, before the body starts, is what lets arg and optional_arg call value()
    // without testing.
    if (auto ok = check_args(req, entry.args); !ok) {
      req.reject(ok.error());
      co_return;
    }
    // Holds an AsyncBody at this point, because invoke answers entries with a SyncBody itself and
    // returns before starting a task.
    co_await std::get<commands::AsyncBody>(entry.body)(req);
  } catch (const std::exception& e) {
    PALV_ERROR(log_target, "command failed", {"command", entry.name}, {"err", e.what()});
    // A body may throw after it has replied, and a request is answered once, so the rejection is
    // sent only while the request is valid and unanswered.
    if (req.valid() && !req.replied()) req.reject(std::string(e.what()));
  }
}

}  // namespace

// To add a command, declare its arguments above, write a body that returns a Reply, and add a row.
// The name has to be unique across all joined tables, or join fails. The body's return type
// decides the helper: Reply goes with sync_entry, an awaitable with async_entry.
commands::CommandTable shell_commands() {
  return {
      sync_entry<backend_config_body>("backend_config", no_args),
      async_entry<backend_config_set_body>("backend_config_set", backend_set_args),
      async_entry<editor_list_body>("editor_list", no_args),
      async_entry<editor_open_body>("editor_open", editor_open_args),
      async_entry<editor_set_machines_body>("editor_set_machines", machines_arg),
      async_entry<editor_ssh_install_body>("editor_ssh_install", no_args),
      async_entry<editor_ssh_status_body>("editor_ssh_status", no_args),
      async_entry<editor_ssh_uninstall_body>("editor_ssh_uninstall", no_args),
      async_entry<gw_events_register_body>("gw_events_register", events_register_args),
      async_entry<gw_request_body>("gw_request", gw_request_args, gateway_thread),
      sync_entry<host_list_body>("host_list", no_args),
      sync_entry<last_gateway_update_failure_body>("last_gateway_update_failure", no_args),
      async_entry<macos_notification_body>("macos_notification_permission", no_args),
      async_entry<macos_notification_body>("macos_request_notification_permission", no_args),
      async_entry<macos_notification_body>("macos_send_notification", notification_args),
      async_entry<ports_body>("ports_claim", ports_claim_args),
      async_entry<ports_body>("ports_close", id_text_arg),
      async_entry<ports_body>("ports_holders", ports_holders_args),
      async_entry<ports_body>("ports_list", no_args),
      async_entry<ports_body>("ports_open", ports_open_args),
      // The list is checked, but not resolved: this platform's forwarder refuses without it, and
      // resolving would read three files and warn for machines nothing then uses.
      async_entry<ports_body>("ports_set_machines", machines_arg),
      async_entry<preview_capture_body>("preview_capture", no_args),
      sync_entry<preview_close_body>("preview_close", no_args),
      sync_entry<preview_navigate_body>("preview_navigate", action_arg),
      async_entry<preview_open_body>("preview_open", preview_open_args),
      sync_entry<preview_pick_body>("preview_pick", on_arg),
      sync_entry<preview_set_bounds_body>("preview_set_bounds", rect_arg),
      async_entry<push_register_device_body>("push_register_device", no_args),
      async_entry<push_take_launch_tap_body>("push_take_launch_tap", no_args),
      async_entry<set_app_icon_body>("set_app_icon", icon_arg),
      async_entry<terminal_close_body>("terminal_close", id_u64),
      async_entry<terminal_end_body>("terminal_end", id_u64),
      async_entry<terminal_open_body>("terminal_open", terminal_open_args),
      async_entry<terminal_resize_body>("terminal_resize", terminal_resize_args),
      async_entry<terminal_write_body>("terminal_write", terminal_write_args),
  };
}

// Merges the tables into one sorted list and refuses the whole set on the first bad entry, so a
// dispatcher made here has no empty name, no duplicate and no missing body.
Result<CommandDispatcher> CommandDispatcher::join(std::vector<commands::CommandTable> tables) {
  std::vector<commands::CommandEntry> entries;
  for (commands::CommandTable& table : tables) {
    for (commands::CommandEntry& entry : table) entries.push_back(std::move(entry));
  }
  // Both the duplicate test below and the binary search in find depend on this order.
  std::ranges::sort(entries, {}, &commands::CommandEntry::name);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const commands::CommandEntry& entry = entries[i];
    if (entry.name.empty()) return err("joining the command tables: a command without a name");
    // Equal names are neighbours after sorting, so comparing with the previous entry is enough:
    // tables with a, c and b, c become a, b, c, c, and the last one is refused.
    if (i > 0 && entries[i - 1].name == entry.name) {
      return err("joining the command tables: " + std::string(entry.name) + " is given twice");
    }
    // Asks whichever kind of body the entry holds whether it is set, so an empty function is
    // caught here and not at the first call.
    const bool has_body = std::visit([](const auto& body) { return static_cast<bool>(body); }, entry.body);
    if (!has_body) return err("joining the command tables: " + std::string(entry.name) + " has no body");
  }
  return CommandDispatcher(std::move(entries));
}

const commands::CommandEntry* CommandDispatcher::find(std::string_view name) const {
  auto it = std::ranges::lower_bound(entries_, name, {}, &commands::CommandEntry::name);
  // lower_bound gives the first name not less than the one sought, which may be a different one:
  // with the shell's table alone, "gw_req" lands on "gw_request". Hence the equality test. The
  // pointer refers into entries_ and is good only as long as the dispatcher.
  if (it == entries_.end() || it->name != name) return nullptr;
  return &*it;
}

// False means that no entry has this name and the request was left untouched. True means the
// command was found, even if its arguments were refused or its body failed. A sync body runs to
// its end on the calling thread, so it must not block; an async one is handed to a task on its own
// executor.
bool CommandDispatcher::invoke(fw::CommandRequest& request) const {
  const commands::CommandEntry* entry = find(request.command());
  if (entry == nullptr) return false;
  if (const auto* sync = std::get_if<commands::SyncBody>(&entry->body)) {
    try {
      if (auto ok = check_args(request, entry->args); !ok) {
        request.reject(ok.error());
        return true;
      }
      (*sync)(request);
    } catch (const std::exception& e) {
      PALV_ERROR(log_target, "command failed", {"command", entry->name}, {"err", e.what()});
      // The same guard as in run_async, for bodies that run directly on this thread.
      if (request.valid() && !request.replied()) request.reject(std::string(e.what()));
    }
    return true;
  }
  // Each command on a strand of its own: a handler that races two branches (a dial against its
  // time limit) is cancelled from the thread the winner ended on, and asio's cancellation
  // signals are only safe on the waiting coroutine's strand. The gateway thread is one thread,
  // a strand of its own already.
  asio::any_io_executor executor = entry->on_gateway_thread
                                       ? request.app().runtime().gateway_executor()
                                       : asio::any_io_executor(asio::make_strand(request.app().executor()));
  // The closure takes a copy of the entry and run_async takes another by value, so the coroutine
  // depends neither on the closure nor on the dispatcher staying alive.
  fw::run_command_task(request, std::move(executor), "",
                       [entry = *entry](fw::CommandRequest& req) { return run_async(entry, req); });
  return true;
}

std::optional<CommandKind> CommandDispatcher::kind(std::string_view name) const {
  const commands::CommandEntry* entry = find(name);
  // An unknown name gives an empty optional, so a caller can tell it from either kind.
  if (entry == nullptr) return std::nullopt;
  return commands::kind_of(*entry);
}

std::vector<std::string_view> CommandDispatcher::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  // The names come out in the sorted order that join made.
  for (const auto& entry : entries_) out.push_back(entry.name);
  return out;
}

Result<CommandDispatcher> app_dispatcher() {
  std::vector<commands::CommandTable> tables = startup_links().commands;
  // The position in the list doesn't matter, since join sorts; a shell command that shares its
  // name with a start-up one makes the join fail instead of hiding it.
  tables.push_back(shell_commands());
  return CommandDispatcher::join(std::move(tables));
}

fw::CommandHandler command_handler(std::shared_ptr<const CommandDispatcher> dispatcher) {
  // The handler shares ownership of the dispatcher, so the entries exist for as long as the
  // handler can be called.
  return [dispatcher = std::move(dispatcher)](fw::CommandRequest& request) { (void)dispatcher->invoke(request); };
}

}  // namespace palv::shell
