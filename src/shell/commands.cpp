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
#include "shell/update_failure.hpp"
#include "tools/answers.hpp"
#include "tools/ssh_config.hpp"
#include "tools/state.hpp"
#include "tools/terminals.hpp"

namespace palv::shell {
namespace {

using SyncBody = Reply (*)(fw::CommandRequest&);
using AsyncBody = asio::awaitable<Reply> (*)(fw::CommandRequest&);

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
  SyncBody sync = nullptr;    // the shell's own body of a sync command
  AsyncBody async = nullptr;  // the shell's own body of an async command
  // Neither: the body is given by its subsystem through set_command_body.
  // Runs on the gateway thread: a command that only waits on a gateway connection.
  bool on_gateway_thread = false;
};

constexpr bool gateway_thread = true;

// ---- declared arguments ----

using enum ArgType;
constexpr std::span<const ArgSpec> no_args{};

constexpr ArgSpec host_id[] = {{"hostId", text}};
constexpr ArgSpec code_arg[] = {{"code", text}};
constexpr ArgSpec id_text[] = {{"id", text}};
constexpr ArgSpec backend_set_args[] = {{"siteOrigin", text, true}, {"relayUrl", text, true}};
constexpr ArgSpec collab_args[] = {{"hostA", text}, {"hostB", text}, {"on", boolean}};
constexpr ArgSpec editor_open_args[] = {{"editor", text}, {"hostId", text}, {"path", text}};
constexpr ArgSpec machines_arg[] = {{"machines", net_machines}};
constexpr ArgSpec push_gw_args[] = {
    {"hostId", text}, {"whenIdle", boolean}, {"allowDowngrade", boolean, true}};
constexpr ArgSpec events_register_args[] = {{"channel", channel}, {"page", text}};
constexpr ArgSpec gw_request_args[] = {
    {"hostId", text}, {"method", text}, {"params", any}, {"page", text, true}};
constexpr ArgSpec session_args[] = {{"hostId", text}, {"sessionId", text}};
constexpr ArgSpec enabled_arg[] = {{"enabled", boolean}};
constexpr ArgSpec alias_arg[] = {{"alias", text}};
constexpr ArgSpec key_arg[] = {{"key", text}};
constexpr ArgSpec linear_issues_args[] = {
    {"query", text, true}, {"mine", boolean}, {"limit", integer, true}};
constexpr ArgSpec notification_args[] = {{"options", notification}};
constexpr ArgSpec pairing_args[] = {{"hostId", text}, {"pairing", text}};
constexpr ArgSpec ports_claim_args[] = {{"port", u16}, {"pid", i32}};
constexpr ArgSpec ports_holders_args[] = {{"localPorts", u16_array}};
constexpr ArgSpec ports_open_args[] = {
    {"hostId", text}, {"remote", u16}, {"local", u16}, {"fallback", boolean}};
constexpr ArgSpec action_arg[] = {{"action", text}};
constexpr ArgSpec preview_open_args[] = {{"url", text}, {"rect", rect}};
constexpr ArgSpec on_arg[] = {{"on", boolean}};
constexpr ArgSpec rect_arg[] = {{"rect", rect}};
constexpr ArgSpec push_register_args[] = {{"deviceId", text},    {"platform", text},
                                          {"deviceToken", text}, {"sandbox", boolean},
                                          {"devicePubkey", text}, {"label", text}};
constexpr ArgSpec device_id_arg[] = {{"deviceId", text}};
constexpr ArgSpec push_grant_args[] = {
    {"platform", text}, {"deviceToken", text}, {"sandbox", boolean}};
constexpr ArgSpec icon_arg[] = {{"state", app_icon_state}};
constexpr ArgSpec token_arg[] = {{"token", text}};
constexpr ArgSpec slack_kind_arg[] = {{"kind", slack_kind, true}};
constexpr ArgSpec text_arg[] = {{"text", text}};
constexpr ArgSpec slack_share_args[] = {{"hostId", text}, {"machine", text, true}};
constexpr ArgSpec url_arg[] = {{"url", text}};
constexpr ArgSpec report_error_args[] = {
    {"name", text}, {"message", text}, {"stack", text, true}, {"handled", boolean}};
constexpr ArgSpec telemetry_set_args[] = {{"crashReports", boolean, true}, {"usage", boolean, true}};
constexpr ArgSpec id_u64[] = {{"id", u64}};
constexpr ArgSpec terminal_open_args[] = {
    {"hostId", text}, {"cols", u16}, {"rows", u16}, {"onOutput", channel},
    {"page", text, true}, {"chat", text, true}, {"cwd", text, true}};
constexpr ArgSpec terminal_resize_args[] = {{"id", u64}, {"cols", u16}, {"rows", u16}};
constexpr ArgSpec terminal_write_args[] = {{"id", u64}, {"data", text}};
constexpr ArgSpec raw_body_arg[] = {{"", raw_body}};

// ---- the shell's own bodies ----

// Arguments were checked before a body runs, so these reads succeed.
template <typename T>
T arg(const fw::CommandRequest& req, std::string_view key) {
  return std::move(req.arg<T>(key)).value();
}
template <typename T>
std::optional<T> optional_arg(const fw::CommandRequest& req, std::string_view key) {
  return std::move(req.optional_arg<T>(key)).value();
}

Reply backend_config_body(fw::CommandRequest&) {
  return Reply::value(backend_view(backend_current()));
}

asio::awaitable<Reply> backend_config_set_body(fw::CommandRequest& req) {
  auto result = co_await backend_config_set(req.app(), optional_arg<std::string>(req, "siteOrigin"),
                                            optional_arg<std::string>(req, "relayUrl"));
  if (!result) co_return Reply::message(result.error());
  co_return Reply::value(backend_view(result.value()));
}

Reply host_list_body(fw::CommandRequest&) { return Reply::value(hosts::host_list_value()); }

Reply last_gateway_update_failure_body(fw::CommandRequest& req) {
  auto value = read_update_failure(req.app().state<UpdateFailureSlot>());
  return Reply::value(value ? std::move(*value) : nlohmann::json(nullptr));
}

asio::awaitable<Reply> set_app_icon_body(fw::CommandRequest& req) {
  set_app_icon(read_app_icon_state(arg<nlohmann::json>(req, "state")).value());
  co_return Reply::value(nlohmann::json(nullptr));
}

// The page's channel as the gateway events batcher sends to it.
class EventChannel final : public gateway::PageChannel {
 public:
  explicit EventChannel(fw::Channel channel) : channel_(std::move(channel)) {}
  Status send_text(std::string json) override { return send_text_then(std::move(json), [] {}); }
  // The batch counts as taken once the page is handed it, so that GwEvents holds the next ones.
  Status send_text_then(std::string json, std::function<void()> taken) override {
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
  if (!result) co_return Reply::error_text(std::move(result).error());
  co_return Reply::value_text(std::move(result).value());
}

asio::awaitable<Reply> gw_events_register_body(fw::CommandRequest& req) {
  auto channel = std::make_shared<EventChannel>(std::move(req.channel_arg("channel")).value());
  auto& terminals = req.app().state<tools::TerminalManager>();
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
    return channel_.send_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(taken));
  }
  bool send_message(std::string json_text, tools::OutputTaken taken) override {
    return channel_.send_json_text(std::move(json_text), std::move(taken));
  }

 private:
  fw::Channel channel_;
};

Reply done_or_text(const Status& done) {
  return done ? Reply::value(nlohmann::json(nullptr)) : Reply::message(done.error());
}

asio::awaitable<Reply> terminal_open_body(fw::CommandRequest& req) {
  auto output = std::make_shared<TerminalChannel>(std::move(req.channel_arg("onOutput")).value());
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
  co_await tools::terminal_close(req.app().state<tools::TerminalManager>(), arg<std::uint64_t>(req, "id"));
  co_return Reply::value(nlohmann::json(nullptr));
}
asio::awaitable<Reply> terminal_end_body(fw::CommandRequest& req) {
  auto ended = co_await tools::terminal_end(req.app().state<gateway::GatewayManager>(),
                                            req.app().state<tools::TerminalManager>(), arg<std::uint64_t>(req, "id"));
  co_return done_or_text(ended);
}

// Tools, as this platform answers them.
Reply tool(const tools::ToolReply& r) { return r ? Reply::value(r.value()) : Reply::error(r.error()); }

std::vector<tools::NetMachine> machines_of(const fw::CommandRequest& req) {
  std::vector<tools::NetMachine> out;
  for (const auto& item : arg<nlohmann::json>(req, "machines")) {
    out.push_back(tools::read_net_machine(item).value());
  }
  return out;
}

asio::awaitable<Reply> ports_body(fw::CommandRequest& req) {
  co_return tool(tools::ports_unavailable(req.app().state<tools::PortForwards>()));
}
asio::awaitable<Reply> preview_open_body(fw::CommandRequest&) { co_return tool(tools::preview_open()); }
asio::awaitable<Reply> preview_capture_body(fw::CommandRequest&) {
  co_return tool(tools::preview_capture());
}
Reply preview_navigate_body(fw::CommandRequest&) { return tool(tools::preview_navigate()); }
Reply preview_pick_body(fw::CommandRequest& req) {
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
  Status removed = ssh ? tools::uninstall_editor_ssh_config(ssh.value()) : Status(err(ssh.error()));
  if (!removed) {
    co_return Reply::error({{"message", "Could not edit ~/.ssh/config: " + removed.error()}});
  }
  co_return Reply::value(nlohmann::json(nullptr));
}

// Push and the macOS notification commands, as this desktop answers them: local
// notifications go through the notification plug-in, and pushes are for phones.
asio::awaitable<Reply> macos_notification_body(fw::CommandRequest&) {
  co_return Reply::message("notifications are posted through the notification plugin on this system");
}
asio::awaitable<Reply> push_register_device_body(fw::CommandRequest& req) {
  auto outcome = co_await push::push_register_device(req.app());
  if (!outcome) co_return Reply::error_text(dump_json(push::push_error_json(outcome.error())));
  co_return Reply::value_text(std::move(outcome).value());
}
asio::awaitable<Reply> push_take_launch_tap_body(fw::CommandRequest& req) {
  auto outcome = co_await push::push_take_launch_tap(req.app());
  if (!outcome) co_return Reply::error_text(dump_json(push::push_error_json(outcome.error())));
  co_return Reply::value_text(std::move(outcome).value());
}

// ---- the table ----

constexpr CommandKind S = CommandKind::sync;
constexpr CommandKind A = CommandKind::async;

constexpr CommandSpec table[] = {
    {"account_link_host", A, host_id},
    {"account_machine_approve", A, code_arg},
    {"account_machine_remove", A, id_text},
    {"account_machines", A, no_args},
    {"account_refresh", A, no_args},
    {"account_sign_in_begin", A, no_args},
    {"account_sign_in_cancel", S, no_args},
    {"account_sign_out", A, no_args},
    {"account_status", S, no_args},
    {"backend_config", S, no_args, backend_config_body},
    {"backend_config_set", A, backend_set_args, nullptr, backend_config_set_body},
    {"collab_link", A, collab_args},
    {"editor_list", A, no_args, nullptr, editor_list_body},
    {"editor_open", A, editor_open_args, nullptr, editor_open_body},
    {"editor_set_machines", A, machines_arg, nullptr, editor_set_machines_body},
    {"editor_ssh_install", A, no_args, nullptr, editor_ssh_install_body},
    {"editor_ssh_status", A, no_args, nullptr, editor_ssh_status_body},
    {"editor_ssh_uninstall", A, no_args, nullptr, editor_ssh_uninstall_body},
    {"gateway_push_gw", A, push_gw_args},
    {"gw_connect_p2p", A, host_id},
    {"gw_events_register", A, events_register_args, nullptr, gw_events_register_body},
    {"gw_request", A, gw_request_args, nullptr, gw_request_body, gateway_thread},
    {"history_clear", A, no_args},
    {"history_forget", A, session_args},
    {"history_read", A, session_args},
    {"history_set_enabled", A, enabled_arg},
    {"history_status", A, no_args},
    {"host_connect", A, host_id},
    {"host_forget", A, host_id},
    {"host_install", A, alias_arg},
    {"host_list", S, no_args, host_list_body},
    {"last_gateway_update_failure", S, no_args, last_gateway_update_failure_body},
    {"linear_connect", A, key_arg},
    {"linear_disconnect", A, no_args},
    {"linear_issue", A, key_arg},
    {"linear_issues", A, linear_issues_args},
    {"linear_status", A, no_args},
    {"macos_notification_permission", A, no_args, nullptr, macos_notification_body},
    {"macos_request_notification_permission", A, no_args, nullptr,
     macos_notification_body},
    {"macos_send_notification", A, notification_args, nullptr, macos_notification_body},
    {"pairing_save", A, pairing_args},
    {"ports_claim", A, ports_claim_args, nullptr, ports_body},
    {"ports_close", A, id_text, nullptr, ports_body},
    {"ports_holders", A, ports_holders_args, nullptr, ports_body},
    {"ports_list", A, no_args, nullptr, ports_body},
    {"ports_open", A, ports_open_args, nullptr, ports_body},
    // The list is checked, but not resolved: this platform's forwarder refuses without it, and
    // resolving would read three files and warn for machines nothing then uses.
    {"ports_set_machines", A, machines_arg, nullptr, ports_body},
    {"preview_capture", A, no_args, nullptr, preview_capture_body},
    {"preview_close", S, no_args, preview_close_body},
    {"preview_navigate", S, action_arg, preview_navigate_body},
    {"preview_open", A, preview_open_args, nullptr, preview_open_body},
    {"preview_pick", S, on_arg, preview_pick_body},
    {"preview_set_bounds", S, rect_arg, preview_set_bounds_body},
    {"push_account_register", A, push_register_args},
    {"push_account_unregister", A, device_id_arg},
    {"push_grant", A, push_grant_args},
    {"push_register_device", A, no_args, nullptr, push_register_device_body},
    {"push_take_launch_tap", A, no_args, nullptr, push_take_launch_tap_body},
    {"set_app_icon", A, icon_arg, nullptr, set_app_icon_body},
    {"slack_connect", A, token_arg},
    {"slack_disconnect", A, slack_kind_arg},
    {"slack_notify", A, text_arg},
    {"slack_share", A, slack_share_args},
    {"slack_status", A, no_args},
    {"slack_thread", A, url_arg},
    {"telemetry_report_error", S, report_error_args},
    {"telemetry_set", S, telemetry_set_args},
    {"telemetry_status", S, no_args},
    {"terminal_close", A, id_u64, nullptr, terminal_close_body},
    {"terminal_end", A, id_u64, nullptr, terminal_end_body},
    {"terminal_open", A, terminal_open_args, nullptr, terminal_open_body},
    {"terminal_resize", A, terminal_resize_args, nullptr, terminal_resize_body},
    {"terminal_write", A, terminal_write_args, nullptr, terminal_write_body},
    {"update_local_gateway", A, no_args},
    {"voice_transcribe", A, raw_body_arg},
    {"voice_usage", A, no_args},
};
constexpr std::size_t command_count = std::size(table);
static_assert(command_count == 76);
static_assert(std::ranges::is_sorted(table, {}, &CommandSpec::name), "keep the table in byte order");
static_assert(std::ranges::adjacent_find(table, {}, &CommandSpec::name) == std::end(table));
static_assert(std::ranges::count(table, CommandKind::sync, &CommandSpec::kind) == 12);
static_assert(std::ranges::none_of(table, [](const CommandSpec& c) {
  return (c.sync != nullptr && c.kind != S) || (c.async != nullptr && c.kind != A);
}));

// Bodies given by other subsystems, by table index. Written before the application runs and
// only read afterwards.
std::array<fw::CommandHandler, command_count>& linked_bodies() {
  static std::array<fw::CommandHandler, command_count> bodies;
  return bodies;
}

const CommandSpec* find_command(std::string_view name) {
  auto it = std::ranges::lower_bound(table, name, {}, &CommandSpec::name);
  if (it == std::end(table) || it->name != name) return nullptr;
  return &*it;
}

std::size_t index_of(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - table); }

void send(fw::CommandRequest& req, Reply reply) {
  if (reply.ok) {
    req.resolve_json_text(std::move(reply.json_text));
  } else {
    req.reject_json_text(std::move(reply.json_text));
  }
}

// Runs a linked body, or answers that the command's subsystem is not built yet.
void run_linked(const CommandSpec& spec, fw::CommandRequest& req) {
  const auto& body = linked_bodies()[index_of(spec)];
  if (!body) {
    req.reject(not_built_text(spec.name));
    return;
  }
  body(req);
}

void run_sync(const CommandSpec& spec, fw::CommandRequest& req) {
  if (auto ok = check_args(req, spec.args); !ok) {
    req.reject(ok.error());
    return;
  }
  if (spec.sync) {
    send(req, spec.sync(req));
  } else {
    run_linked(spec, req);
  }
}

asio::awaitable<void> run_async(const CommandSpec* spec, fw::CommandRequest req) {
  try {
    if (auto ok = check_args(req, spec->args); !ok) {
      req.reject(ok.error());
      co_return;
    }
    if (spec->async) {
      send(req, co_await spec->async(req));
    } else {
      run_linked(*spec, req);
    }
  } catch (const std::exception& e) {
    PALV_ERROR(log_target, "command failed", {"command", spec->name}, {"err", e.what()});
    if (req.valid() && !req.replied()) req.reject(std::string(e.what()));
  }
}

}  // namespace

std::string not_built_text(std::string_view name) {
  return std::string(name) + " is not built yet";
}

bool invoke_handler(fw::CommandRequest& request) {
  const CommandSpec* spec = find_command(request.command());
  if (spec == nullptr) return false;
  if (spec->kind == CommandKind::sync) {
    run_sync(*spec, request);
    return true;
  }
  // Each command on a strand of its own: a handler that races two branches (a dial against its
  // time limit) is cancelled from the thread the winner ended on, and asio's cancellation
  // signals are only safe on the waiting coroutine's strand. The gateway thread is one thread,
  // a strand of its own already.
  if (spec->on_gateway_thread) {
    asio::co_spawn(request.app().runtime().gateway_executor(), run_async(spec, std::move(request)),
                   [](std::exception_ptr) {});
    return true;
  }
  const auto executor = asio::make_strand(request.app().executor());
  asio::co_spawn(executor, run_async(spec, std::move(request)), [](std::exception_ptr) {});
  return true;
}

fw::CommandHandler command_handler() {
  return [](fw::CommandRequest& request) { (void)invoke_handler(request); };
}

std::optional<CommandKind> command_kind(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return std::nullopt;
  return spec->kind;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  out.reserve(command_count);
  for (const auto& c : table) out.push_back(c.name);
  return out;
}

void set_command_body(std::string_view name, fw::CommandHandler body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) throw std::logic_error("no command named " + std::string(name));
  if (spec->sync != nullptr || spec->async != nullptr) {
    throw std::logic_error("command " + std::string(name) + " has the shell's own body");
  }
  linked_bodies()[index_of(*spec)] = std::move(body);
}

}  // namespace palv::shell
