/*
 * Declares the path a request takes from its name to running code: find_method yields a Method,
 * check_params tests the params against its schema, and the row's handler is then called with the
 * Call. Handlers are plain function pointers of one signature, so the table can hold them all
 * without knowing their families. Declaring a handler here does not make it reachable; that takes
 * a row in the table. Calling one only creates the coroutine, and its body starts when the
 * awaitable is awaited or spawned.
 */
#pragma once
// The one table of methods this gateway serves: name -> handler and parameter schema. A
// method missing here answers -32601; a parameter of the wrong kind answers -32602 naming it.

#include "gw/gateway.hpp"

#include <asio/awaitable.hpp>

#include <span>
#include <string_view>
#include <vector>

namespace palv::testkit::gw {

// The JSON shapes a parameter can be checked for. A new value needs a case in both fits and
// kind_text; without the first, parameters of that kind are always refused.
enum class Kind { text, boolean, count, number, object, list, any };

// An aggregate that table rows fill by position, so reordering the fields or putting one in
// between would change what existing rows mean.
struct Param {
  // Not owned. The rows use string literals, which outlive the table; a pointer into a temporary
  // string would dangle.
  const char* name;
  Kind kind;
  // Concerns whether the member is there, while nullable concerns its value. Both together mean it
  // must be sent but may be null.
  bool required = false;
  bool nullable = false;  // null is accepted (and means "none")
};

using Handler = asio::awaitable<json> (*)(Call&);

// One row of the table. It is copied and moved while the table is built and sorted, and read-only
// after that.
struct Method {
  // The wire name and the sort key. As a view it owns nothing, so it too must refer to a literal
  // or other lasting text.
  std::string_view name;
  Handler handler;
  // Checked in this order, which decides the parameter an error names when several are wrong.
  std::vector<Param> params;
};

std::span<const Method> method_table();
// Null when no row has this name, so test the result before passing it to check_params.
const Method* find_method(std::string_view name);

// The first parameter that breaks the schema, as the -32602 text; empty when all fit.
// Members the schema does not name are allowed.
std::string check_params(const Method& method, const json& params);

// Handlers, one family per file.
namespace connection_methods {
// As coroutines, handlers keep only the reference to their Call, so the caller must keep that Call
// alive until the awaitable has finished, including while it is suspended.
asio::awaitable<json> hello(Call&);
asio::awaitable<json> auth(Call&);
asio::awaitable<json> test_echo(Call&);
asio::awaitable<json> test_wait(Call&);
asio::awaitable<json> test_stream(Call&);
}  // namespace connection_methods

namespace session_methods {
asio::awaitable<json> list(Call&);
asio::awaitable<json> create(Call&);
asio::awaitable<json> get(Call&);
asio::awaitable<json> restart(Call&);
asio::awaitable<json> fork(Call&);
asio::awaitable<json> attach(Call&);
asio::awaitable<json> detach(Call&);
asio::awaitable<json> items(Call&);
asio::awaitable<json> events(Call&);
asio::awaitable<json> set_title(Call&);
asio::awaitable<json> set_hidden(Call&);
asio::awaitable<json> set_pinned(Call&);
asio::awaitable<json> set_last_seen(Call&);
asio::awaitable<json> set_model(Call&);
asio::awaitable<json> set_effort(Call&);
asio::awaitable<json> set_goal(Call&);
asio::awaitable<json> clear_goal(Call&);
asio::awaitable<json> set_issue(Call&);
asio::awaitable<json> set_approval_mode(Call&);
asio::awaitable<json> set_reviewed(Call&);
// Serves session.delete; delete is a C++ keyword, so the function needs a longer name.
asio::awaitable<json> delete_session(Call&);
asio::awaitable<json> workspace_list(Call&);
asio::awaitable<json> workspace_set_label(Call&);
asio::awaitable<json> workspace_set_hidden(Call&);
}  // namespace session_methods

namespace agent_methods {
asio::awaitable<json> prompt(Call&);
asio::awaitable<json> steer(Call&);
asio::awaitable<json> interrupt(Call&);
// The schema lets `to` be of any type, null included, so telling the forms apart is left to this
// handler.
asio::awaitable<json> rewind(Call&);
asio::awaitable<json> approval_respond(Call&);
asio::awaitable<json> approval_pending(Call&);
asio::awaitable<json> agents_list(Call&);
asio::awaitable<json> capabilities(Call&);
}  // namespace agent_methods

namespace fs_methods {
// Its path is optional, so it may be absent or null when this runs.
asio::awaitable<json> list(Call&);
asio::awaitable<json> mkdir(Call&);
asio::awaitable<json> search(Call&);
}  // namespace fs_methods

namespace git_methods {
asio::awaitable<json> checkouts(Call&);
asio::awaitable<json> worktree_list(Call&);
asio::awaitable<json> worktree_create(Call&);
asio::awaitable<json> worktree_remove(Call&);
asio::awaitable<json> worktree_diff(Call&);
asio::awaitable<json> worktree_choice(Call&);
asio::awaitable<json> worktree_merge(Call&);
asio::awaitable<json> worktree_unattached(Call&);
asio::awaitable<json> worktree_hidden(Call&);
asio::awaitable<json> review_queue(Call&);
asio::awaitable<json> review_diff(Call&);
asio::awaitable<json> review_comment_add(Call&);
asio::awaitable<json> review_comment_list(Call&);
asio::awaitable<json> review_comment_delete(Call&);
asio::awaitable<json> review_send(Call&);
asio::awaitable<json> review_dispatch(Call&);
asio::awaitable<json> review_list(Call&);
asio::awaitable<json> review_forward(Call&);
}  // namespace git_methods

namespace vantrel_methods {
asio::awaitable<json> status(Call&);
asio::awaitable<json> models(Call&);
asio::awaitable<json> usage(Call&);
asio::awaitable<json> install(Call&);
asio::awaitable<json> uninstall(Call&);
asio::awaitable<json> auth_login(Call&);
asio::awaitable<json> install_status(Call&);
asio::awaitable<json> uninstall_status(Call&);
asio::awaitable<json> auth_login_status(Call&);
// The schema only makes sure that method and secret are strings, not that the method is a known
// one.
asio::awaitable<json> auth_set(Call&);
asio::awaitable<json> auth_clear(Call&);
asio::awaitable<json> auth_logout(Call&);
asio::awaitable<json> accounts_list(Call&);
asio::awaitable<json> accounts_add(Call&);
asio::awaitable<json> accounts_remove(Call&);
asio::awaitable<json> accounts_set_default(Call&);
// The namespace does not follow the wire name here: this and switch_account serve methods that
// begin with "session.".
asio::awaitable<json> set_limit_continue(Call&);
asio::awaitable<json> switch_account(Call&);
}  // namespace vantrel_methods

namespace skill_methods {
asio::awaitable<json> list(Call&);
// Serves skills.export, as export is a keyword.
asio::awaitable<json> export_skill(Call&);
asio::awaitable<json> stage(Call&);
asio::awaitable<json> commit(Call&);
asio::awaitable<json> remove(Call&);
asio::awaitable<json> fetch(Call&);
asio::awaitable<json> fetch_status(Call&);
asio::awaitable<json> install(Call&);
asio::awaitable<json> adopt(Call&);
asio::awaitable<json> mcp_list(Call&);
asio::awaitable<json> mcp_add(Call&);
asio::awaitable<json> mcp_link(Call&);
asio::awaitable<json> mcp_remove(Call&);
}  // namespace skill_methods

namespace collab_methods {
asio::awaitable<json> settings(Call&);
asio::awaitable<json> set_settings(Call&);
asio::awaitable<json> links(Call&);
asio::awaitable<json> agents(Call&);
asio::awaitable<json> send(Call&);
asio::awaitable<json> message_status(Call&);
asio::awaitable<json> set_reception(Call&);
asio::awaitable<json> chats(Call&);
asio::awaitable<json> tree(Call&);
asio::awaitable<json> transcript(Call&);
asio::awaitable<json> whoami(Call&);
asio::awaitable<json> pairing(Call&);
asio::awaitable<json> mint_token(Call&);
asio::awaitable<json> set_link(Call&);
asio::awaitable<json> remove_link(Call&);
}  // namespace collab_methods

namespace system_methods {
// Several families have a status or list of their own; the namespaces keep them apart, and the
// table picks one by its alias.
asio::awaitable<json> status(Call&);
asio::awaitable<json> set_keep_awake(Call&);
asio::awaitable<json> set_telemetry(Call&);
asio::awaitable<json> port_list(Call&);
asio::awaitable<json> gateway_update(Call&);
asio::awaitable<json> gateway_update_status(Call&);
asio::awaitable<json> usage_summary(Call&);
asio::awaitable<json> usage_settings(Call&);
asio::awaitable<json> usage_set_settings(Call&);
asio::awaitable<json> issue_status(Call&);
asio::awaitable<json> issue_list(Call&);
asio::awaitable<json> issue_get(Call&);
asio::awaitable<json> push_presence(Call&);
asio::awaitable<json> push_list(Call&);
asio::awaitable<json> push_set_device_muted(Call&);
asio::awaitable<json> push_test(Call&);
asio::awaitable<json> push_unregister(Call&);
asio::awaitable<json> upload_begin(Call&);
// This and install_upload require an upload_id, which upload_begin does not take.
asio::awaitable<json> upload_chunk(Call&);
asio::awaitable<json> install_upload(Call&);
}  // namespace system_methods

namespace pty_methods {
asio::awaitable<json> attach(Call&);
asio::awaitable<json> open(Call&);
asio::awaitable<json> end(Call&);
}  // namespace pty_methods

namespace account_methods {
asio::awaitable<json> status(Call&);
asio::awaitable<json> link_start(Call&);
}  // namespace account_methods

}  // namespace palv::testkit::gw
