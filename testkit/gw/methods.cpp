/*
 * Holds the gateway's method table and answers two questions from it: which row a wire name
 * belongs to, and whether a params object fits that row's schema. The table is built and sorted
 * once, on the first call that needs it, and is read-only afterwards, so listing and lookup share
 * one copy and the pointers handed out stay good. A caller looks up the row first, since
 * check_params takes it by reference. No handler is called here and no error object is built:
 * check_params returns plain text and leaves the error code to its caller.
 */
#include "gw/methods.hpp"

#include <algorithm>

namespace palv::testkit::gw {

namespace {

// Short names for the enumerators and flags, which keep a table row on one or two lines. They sit
// in the unnamed namespace, so words as common as list and count stay out of other sources.
constexpr Kind text = Kind::text;
constexpr Kind boolean = Kind::boolean;
constexpr Kind count = Kind::count;
// Takes fractions and negatives, where count takes neither. A utc_offset_min of -300 passes as a
// number and would fail as a count, so a range check on such a member falls to the handler.
constexpr Kind number = Kind::number;
constexpr Kind object = Kind::object;
constexpr Kind list = Kind::list;
// Turns off the type check, and also the special treatment of null: a null sent for such a member
// counts as a value. A required one, such as `to` in session.rewind, is rejected only when it is
// absent.
constexpr Kind any = Kind::any;
constexpr bool required = true;
// A placeholder. Param is filled by position, so a row must write optional in third place to reach
// nullable in fourth. A row with just a name and a kind is optional already.
constexpr bool optional = false;
// Matters most together with required: the member must then be sent, but may be null. In
// session.set_model, {"model": null} is a valid value while leaving model out is an error.
constexpr bool nullable = true;

// Copied into the rows that list it, so a change here changes all of those methods at once. Rows
// where the session may be left out, such as fs.search and collab.chats, write their own optional
// session_id instead.
const Param session_id{"session_id", text, required};
// Only the type is checked: an empty or unknown string passes check_params, so the handlers have
// to deal with it.
const Param vantrel{"vantrel", text, required};
// The required form. vantrel.models and fs.search take the same member as optional and write it
// out in their rows.
const Param workspace_path{"workspace_path", text, required};

namespace cm = connection_methods;
namespace sm = session_methods;
namespace am = agent_methods;
namespace fm = fs_methods;
namespace gm = git_methods;
namespace vm = vantrel_methods;
namespace km = skill_methods;
namespace om = collab_methods;
namespace ym = system_methods;
namespace pm = pty_methods;

// Sorted by name at first use, so lookups are binary searches.
std::vector<Method> build_table() {
  // A row is the wire name, the handler and the parameters. Rows may stand in any order because of
  // the sort below, but the order of parameters within a row shows: check_params stops at the
  // first failure, so session.set_title called with an empty object complains about session_id,
  // not title. A row with an empty parameter list still demands an object, and accepts whatever
  // members it holds.
  std::vector<Method> table = {
      // The connection's own methods.
      {"hello", cm::hello, {{"protocol", count}, {"client_version", text}}},
      {"auth", cm::auth, {{"token", text}, {"account", boolean}}},
      {"test.echo", cm::test_echo, {}},
      {"test.wait", cm::test_wait, {{"ms", count, required}}},
      {"test.stream", cm::test_stream, {{"bytes", count}, {"chunk_bytes", count}, {"pause_ms", count}}},

      // Sessions and workspaces.
      {"session.list", sm::list, {{"since_version", count}, {"wait_ms", number}, {"include_hidden", boolean}}},
      {"session.create", sm::create,
       {workspace_path, {"agent_id", text, required}, {"approval_mode", text}, {"model", text, optional, nullable},
        {"effort", text, optional, nullable}, {"title", text, optional, nullable}, {"issue", object, optional, nullable},
        {"worktree", object, optional, nullable}, {"account", text, optional, nullable}}},
      {"session.get", sm::get, {session_id}},
      {"session.restart", sm::restart, {session_id}},
      {"session.fork", sm::fork, {session_id}},
      {"session.attach", sm::attach,
       {{"subscription_id", text, required}, session_id, {"level", text}, {"tail_items", count},
        {"since_seq", count, optional, nullable}}},
      {"session.detach", sm::detach, {{"subscription_id", text, required}}},
      {"session.items", sm::items, {session_id, {"before", count, required}, {"max_items", count}}},
      {"session.events", sm::events,
       {session_id, {"after_seq", count}, {"max_bytes", count}, {"offset", count, optional, nullable}}},
      {"session.set_title", sm::set_title, {session_id, {"title", text, required}}},
      {"session.set_hidden", sm::set_hidden, {session_id, {"hidden", boolean, required}, {"hidden_at", number}}},
      {"session.set_pinned", sm::set_pinned, {session_id, {"pinned", boolean, required}}},
      {"session.set_last_seen", sm::set_last_seen, {session_id, {"seq", count, required}}},
      {"session.set_model", sm::set_model, {session_id, {"model", text, required, nullable}}},
      {"session.set_effort", sm::set_effort, {session_id, {"effort", text, required, nullable}}},
      {"session.set_goal", sm::set_goal, {session_id, {"objective", text, required}}},
      {"session.clear_goal", sm::clear_goal, {session_id}},
      {"session.set_issue", sm::set_issue, {session_id, {"issue", object, required, nullable}}},
      {"session.set_approval_mode", sm::set_approval_mode, {session_id, {"mode", text, required}}},
      {"session.set_reviewed", sm::set_reviewed, {session_id, {"seq", count, required}}},
      {"session.set_limit_continue", vm::set_limit_continue, {session_id, {"enabled", boolean, required}}},
      {"session.switch_account", vm::switch_account,
       {session_id, {"account", text, required}, {"continue", boolean}}},
      {"session.delete", sm::delete_session, {session_id}},
      {"workspace.list", sm::workspace_list, {}},
      {"workspace.set_label", sm::workspace_set_label, {{"path", text, required}, {"label", text, required, nullable}}},
      {"workspace.set_hidden", sm::workspace_set_hidden,
       {{"path", text, required}, {"hidden", boolean, required}, {"hidden_at", number}}},

      // The echo agent's turns and approvals.
      {"session.prompt", am::prompt, {session_id, {"content", list, required}}},
      {"session.steer", am::steer, {session_id, {"text", text, required}, {"file_references", list}}},
      {"session.interrupt", am::interrupt, {session_id}},
      {"session.rewind", am::rewind, {session_id, {"to", any, required}}},
      {"approval.respond", am::approval_respond, {{"approval_id", text, required}, {"decision", object, required}}},
      {"approval.pending", am::approval_pending, {}},
      {"agents.list", am::agents_list, {}},
      {"capabilities.get", am::capabilities, {session_id}},

      // Folders under the workspace root.
      {"fs.list", fm::list, {{"path", text}}},
      {"fs.mkdir", fm::mkdir, {{"parent", text, required}, {"name", text, required}}},
      {"fs.search", fm::search, {{"session_id", text}, {"workspace_path", text}, {"query", text, required}}},

      // git: checkouts, worktrees and reviews.
      {"session.checkouts", gm::checkouts, {session_id}},
      {"worktree.list", gm::worktree_list, {workspace_path}},
      {"worktree.create", gm::worktree_create, {workspace_path, {"branch", text, required}, {"base_ref", text}}},
      {"worktree.remove", gm::worktree_remove, {workspace_path, {"path", text, required}, {"force", boolean}}},
      {"worktree.diff", gm::worktree_diff, {{"worktree_path", text, required}, {"base_ref", text, optional, nullable}}},
      {"worktree.choice", gm::worktree_choice, {workspace_path}},
      {"worktree.merge", gm::worktree_merge,
       {workspace_path, {"branch", text, required}, {"base_ref", text, required}}},
      {"worktree.unattached", gm::worktree_unattached, {workspace_path}},
      {"worktree.hidden", gm::worktree_hidden, {workspace_path}},
      {"review.queue", gm::review_queue, {}},
      {"review.diff", gm::review_diff,
       {session_id, {"worktree_path", text, optional, nullable}, {"base_ref", text, optional, nullable}}},
      {"review.comment_add", gm::review_comment_add,
       {session_id, {"checkout", text, optional, nullable}, {"path", text, optional, nullable},
        {"line_start", count}, {"line_end", count}, {"side", text, optional, nullable},
        {"excerpt", text, optional, nullable}, {"body", text, required}}},
      {"review.comment_list", gm::review_comment_list, {session_id}},
      {"review.comment_delete", gm::review_comment_delete, {{"comment_id", text, required}}},
      {"review.send", gm::review_send, {session_id, {"reviewed_seq", count}, {"delivery_id", text}}},
      {"review.dispatch", gm::review_dispatch,
       {session_id, {"agent_id", text, required}, {"checkout", text, optional, nullable},
        {"base_ref", text, optional, nullable}}},
      {"review.list", gm::review_list, {session_id}},
      {"review.forward", gm::review_forward, {session_id}},

      // The agent runtime: installs, sign-in, accounts, models, usage.
      {"vantrel.status", vm::status, {}},
      {"vantrel.models", vm::models, {vantrel, {"workspace_path", text}, {"fresh", boolean}}},
      {"vantrel.usage", vm::usage, {vantrel, {"account", text, optional, nullable}}},
      {"vantrel.install", vm::install, {vantrel}},
      {"vantrel.install_status", vm::install_status, {}},
      {"vantrel.uninstall", vm::uninstall, {vantrel}},
      {"vantrel.uninstall_status", vm::uninstall_status, {}},
      {"vantrel.auth_login", vm::auth_login, {vantrel}},
      {"vantrel.auth_login_status", vm::auth_login_status, {}},
      {"vantrel.auth_set", vm::auth_set, {vantrel, {"method", text, required}, {"secret", text, required}}},
      {"vantrel.auth_clear", vm::auth_clear, {vantrel}},
      {"vantrel.auth_logout", vm::auth_logout, {vantrel}},
      {"vantrel.accounts_list", vm::accounts_list, {vantrel}},
      {"vantrel.accounts_add", vm::accounts_add,
       {vantrel, {"name", text, required}, {"method", text, required}, {"secret", text, required}}},
      {"vantrel.accounts_remove", vm::accounts_remove, {vantrel, {"account", text, required}}},
      {"vantrel.accounts_set_default", vm::accounts_set_default, {vantrel, {"account", text, required}}},

      // Skills and MCP servers.
      {"skills.list", km::list, {}},
      {"skills.export", km::export_skill, {{"name", text, required}}},
      {"skills.stage", km::stage, {{"name", text, required}, {"hash", text, required}, {"files", list, required}}},
      {"skills.commit", km::commit,
       {{"name", text, required}, {"hash", text, required}, {"updated_at", number}, {"source", any}}},
      {"skills.remove", km::remove, {{"name", text, required}, {"deleted_at", number}}},
      {"skills.fetch", km::fetch, {{"source", text, required}}},
      {"skills.fetch_status", km::fetch_status, {}},
      {"skills.install", km::install, {{"job_id", text, required}, {"paths", list, required}}},
      {"skills.adopt", km::adopt, {{"name", text, required}, {"dir", text, required}}},
      {"skills.mcp_list", km::mcp_list, {}},
      {"skills.mcp_add", km::mcp_add,
       {{"name", text, required}, {"server", object, required}, {"agents", list}, {"updated_at", number}}},
      {"skills.mcp_link", km::mcp_link, {{"name", text, required}, {"agent", text, required}, {"on", boolean, required}}},
      {"skills.mcp_remove", km::mcp_remove, {{"name", text, required}, {"deleted_at", number}}},

      // Collaboration between agents.
      {"collab.settings", om::settings, {}},
      {"collab.set_settings", om::set_settings, {{"settings", object, required}}},
      {"collab.links", om::links, {}},
      {"collab.agents", om::agents, {{"local_only", boolean}}},
      {"collab.send", om::send,
       {session_id, {"to", text, required}, {"text", text, required}, {"report", boolean},
        {"reply_to", text, optional, nullable}, {"request_id", text, optional, nullable}, {"hops", count}}},
      {"collab.message_status", om::message_status, {session_id, {"message_id", text, required}}},
      {"collab.set_reception", om::set_reception, {session_id, {"paused", boolean, required}}},
      {"collab.chats", om::chats,
       {{"session_id", text}, {"include_archived", boolean}, {"local_only", boolean},
        {"query", text, optional, nullable}, {"limit", count}}},
      {"collab.tree", om::tree, {session_id}},
      {"collab.transcript", om::transcript, {session_id, {"reader", text, optional, nullable}}},
      {"collab.whoami", om::whoami, {session_id}},
      {"collab.pairing", om::pairing, {}},
      {"collab.mint_token", om::mint_token, {{"machine", text, required}, {"machine_name", text}}},
      {"collab.set_link", om::set_link,
       {{"machine", text, required}, {"machine_name", text}, {"pairing", text, required}, {"token", text, required}}},
      {"collab.remove_link", om::remove_link, {{"machine", text, required}}},

      // Usage, issues, push, system and the gateway itself.
      {"usage.summary", ym::usage_summary,
       {{"from_ms", number}, {"to_ms", number}, {"group_by", list}, {"utc_offset_min", number}}},
      {"usage.settings", ym::usage_settings, {}},
      {"usage.set_settings", ym::usage_set_settings,
       {{"continue_at_reset", boolean}, {"switch_accounts_on_limit", boolean}}},
      {"issue.status", ym::issue_status, {{"path", text}}},
      {"issue.list", ym::issue_list,
       {{"path", text, required}, {"query", text, optional, nullable}, {"mine", boolean}, {"limit", count}}},
      {"issue.get", ym::issue_get, {{"path", text, required}, {"number", count, required}}},
      {"push.presence", ym::push_presence, {session_id, {"foreground", boolean, required}}},
      {"push.list", ym::push_list, {}},
      {"push.set_device_muted", ym::push_set_device_muted,
       {{"device_id", text, required}, {"muted", boolean, required}}},
      {"push.test", ym::push_test, {}},
      {"push.unregister", ym::push_unregister, {{"device_id", text, required}}},
      {"system.status", ym::status, {}},
      {"system.set_keep_awake", ym::set_keep_awake, {{"mode", text, required}}},
      {"system.set_telemetry", ym::set_telemetry, {{"crash_reports", boolean, required}}},
      {"port.list", ym::port_list, {{"since", any}, {"wait_ms", number}}},
      {"gateway.update", ym::gateway_update, {{"version", text, optional, nullable}, {"when_idle", boolean}}},
      {"gateway.update_status", ym::gateway_update_status, {}},
      {"account.status", account_methods::status, {}},
      {"account.link_start", account_methods::link_start, {{"label", text}}},
      {"gateway.upload_begin", ym::upload_begin,
       {{"sha256", text, required}, {"signature", text, optional, nullable}, {"size", count, required},
        {"version", text, required}}},
      {"gateway.upload_chunk", ym::upload_chunk,
       {{"upload_id", text, required}, {"offset", count, required}, {"data", text, required}}},
      {"gateway.install_upload", ym::install_upload,
       {{"upload_id", text, required}, {"when_idle", boolean}, {"allow_downgrade", boolean}}},

      // Terminals (the connection becomes a terminal stream after attach and open).
      {"pty.attach", pm::attach,
       {{"chat", text, optional, nullable}, {"cols", count}, {"rows", count}, {"cwd", text, optional, nullable}}},
      {"pty.open", pm::open, {{"cols", count}, {"rows", count}}},
      {"pty.end", pm::end, {{"session_id", text, required}, {"attachment_id", count}}},
  };
  // The lookup in find_method relies on this order and must compare names the same way, byte by
  // byte. Names have to be unique: the sort is not stable, so with two equal names it would be
  // unspecified which row a lookup finds.
  std::sort(table.begin(), table.end(), [](const Method& a, const Method& b) { return a.name < b.name; });
  return table;
}

// The single access point to the rows. Both public lookups go through it, so neither can see the
// table before it is sorted.
const std::vector<Method>& table() {
  // A local static is initialised once, even when several threads make the first call together.
  // Since the vector is const from then on, its elements never move, and pointers and spans into
  // it stay valid until the program's statics are destroyed.
  static const std::vector<Method> methods = build_table();
  return methods;
}

// Wording that completes the phrase "must be ..." in check_params, so each text carries its own
// article. It has to agree with what fits accepts for the same kind.
const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::text: return "a string";
    case Kind::boolean: return "a boolean";
    case Kind::count: return "a non-negative integer";
    case Kind::number: return "a number";
    case Kind::object: return "an object";
    case Kind::list: return "an array";
    case Kind::any: return "present";
  }
  // Reached only by a value outside the enumeration. With no default label in the switch, a
  // compiler can warn when a new Kind has no wording yet.
  return "valid";
}

// Tests the JSON type alone, not length, range or contents: an empty string is a text, and a list
// may hold elements of any type. Handlers must check anything finer themselves.
bool fits(Kind kind, const json& value) {
  switch (kind) {
    case Kind::text: return value.is_string();
    case Kind::boolean: return value.is_boolean();
    // The JSON parser stores 5 as unsigned, -1 as signed and 5.0 as floating point, so only the
    // first passes. A json value built in C++ from a signed int is stored as signed and fails even
    // when it is positive, which matters for params assembled in code rather than parsed.
    case Kind::count: return value.is_number_unsigned();
    // Covers all three number forms, so 5, -1 and 5.5 pass alike.
    case Kind::number: return value.is_number();
    case Kind::object: return value.is_object();
    case Kind::list: return value.is_array();
    case Kind::any: return true;
  }
  // A kind without a case above fits nothing, so forgetting to add one here makes its parameters
  // fail rather than slip through unchecked.
  return false;
}

}  // namespace

// A view, not a copy: the rows come in sorted order, not in the order they are written above.
std::span<const Method> method_table() { return table(); }

// Exact and case-sensitive. The result points into the shared table, so the caller must not free
// it and may keep it.
const Method* find_method(std::string_view name) {
  const auto& methods = table();
  // lower_bound gives the first row whose name is not less than the one asked for, in about eight
  // comparisons for a table of this size. The comparator takes a row and a bare name, so no
  // temporary Method is built for the search.
  auto it = std::lower_bound(methods.begin(), methods.end(), name,
                             [](const Method& m, std::string_view n) { return m.name < n; });
  // lower_bound also lands somewhere for an unknown name: "fs.lisu" stops at "fs.mkdir", the next
  // name in order. Hence the equality test, and before it the end test, because a name past the
  // last row has no element to read.
  return it != methods.end() && it->name == name ? &*it : nullptr;
}

// Walks the schema rather than the params, so a member the schema does not know is never looked
// at, and a misspelt optional name goes unreported. For session.set_effort, {"session_id": "a",
// "effort": null} gives an empty text, {"session_id": "a"} says `effort` is required, and an
// effort of 7 says it must be a string.
std::string check_params(const Method& method, const json& params) {
  // Has to come first, as the lookups below only make sense on an object. A null or an array is
  // refused even for methods without parameters, so a caller that received no params must pass an
  // empty object.
  if (!params.is_object()) return "invalid params: expected an object";
  for (const Param& p : method.params) {
    auto it = params.find(p.name);
    // An optional member sent as null counts as left out.
    if (it == params.end() || (it->is_null() && p.kind != Kind::any)) {
      // A null that was actually sent satisfies a nullable member, required or not. This must
      // precede the required test, or session.set_issue could not be sent a null issue.
      if (it != params.end() && p.nullable) continue;
      // params is not modified, so an optional member sent as null is still in the object as null.
      // A handler has to treat both forms as left out.
      if (!p.required) continue;
      // Reached by an absent required member and also by a null for one that is not nullable, so
      // {"session_id": null} is reported as missing, not as the wrong type.
      return std::string("invalid params: `") + p.name + "` is required";
    }
    // The value is present here, and null only for Kind::any, so an optional member gets the same
    // type check as a required one once it is sent.
    if (!fits(p.kind, *it)) {
      return std::string("invalid params: `") + p.name + "` must be " + kind_text(p.kind);
    }
  }
  // The empty string is the success value; every failure text above starts with "invalid params",
  // so the two cannot be confused.
  return {};
}

}  // namespace palv::testkit::gw
