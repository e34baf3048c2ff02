// The stand-in gw as a gateway a person can use: its method table, the echo agent, the
// workspace root's fences, git on real repositories, and state that survives a restart.

#include "gw_client.hpp"

#include "gateway/gw_control.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace palv::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a program to its end; true when it exits 0.
bool run(std::vector<std::string> argv) {
  // The child gets no changes to its environment. Its output is not read here, which suits the
  // quiet git commands this helper is used for; a command whose output matters is started
  // directly, as the `rev-parse` in the worktree test is.
  auto child = ChildProcess::start(ChildOptions{.argv = std::move(argv), .env = {}, .stderr_path = {}});
  if (!child.ok()) return false;
  // Closing the input first gives a program that reads it an end of file, so it cannot sit waiting
  // for input until the limit runs out.
  child.value()->close_stdin();
  // The wait gives an optional exit code. An empty one compares unequal to 0, so a program still
  // running at the limit counts as a failure, just like a non-zero exit.
  return child.value()->wait_exit(GwClient::wait_limit) == 0;
}

// A git repository with one commit, as a user's project folder.
void make_repository(const fs::path& dir) {
  // Missing parents are made too, and a folder that exists already is no error.
  fs::create_directories(dir);
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // `git add` reads it below.
  std::ofstream(dir / "README.md") << "demo\n";
  const std::string d = dir.string();
  // `-b main` fixes the branch name whatever the machine's git settings say; the worktree tests
  // name `main` as their base. A failed ASSERT leaves only this helper, but it is still a fatal
  // failure of the test, so when it happens under SetUp gtest does not run the test body.
  ASSERT_TRUE(run({"git", "-C", d, "init", "-q", "-b", "main"}));
  ASSERT_TRUE(run({"git", "-C", d, "add", "README.md"}));
  // The identity is given on the command line, so the commit works on a machine where git has none
  // set, and nothing is written to the repository's own config.
  ASSERT_TRUE(run({"git", "-C", d, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q",
                   "-m", "first"}));
}

// Gives each test its own temporary directory: `home` is the workspace root with the repository
// `demo` in it, `data` is the gw's data directory, and `stderr.log` lies beside them. No gw runs
// until the test calls `start()`. Calling it again after the first gw has exited is a restart on
// the same state. The helpers work on one client at a time and find the events of a turn by their
// position in the client's `seen()`.
class GwGateway : public ::testing::Test {
 protected:
  // This all happens before a gw starts, so the first one finds its scenario and a repository in
  // place. A test that needs another scenario writes it before its own `start()` and has to name
  // `workspace_root` again, as the seeding and installer tests do.
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(data());
    make_repository(root() / "demo");
    write_scenario(data(), {{"workspace_root", root().string()}, {"echo", {{"pace_ms", 1}}}});
  }
  fs::path root() const { return dir_ / "home"; }
  std::string data() const { return (dir_ / "data").string(); }
  std::string demo() const { return (root() / "demo").string(); }

  // The data directory and the stderr log are the same at each call, which is what makes a second
  // call a restart. Let the earlier gw exit first, as the restart tests do with `wait_exit`, or
  // two processes would share one state.
  std::unique_ptr<GwClient> start() { return GwClient::start(data(), (dir_ / "stderr.log").string()); }

  // A chat in the demo repository, attached at level full under `sub`.
  std::string create_chat(GwClient& gw, const std::string& sub = "sub") {
    // In mode `ask` a command waits for an approval. Tests that need a command to run at once
    // create their chat themselves with `auto`, or change the mode later.
    json created = gw.result("session.create", {{"workspace_path", demo()}, {"agent_id", "echo"},
                                                {"approval_mode", "ask"}});
    // These checks are EXPECT and not ASSERT because a fatal gtest assertion can only stand in a
    // function that returns void. With no id in the reply the chat id is an empty string and the
    // test goes on.
    std::string id = created["session"].value("id", "");
    EXPECT_FALSE(id.empty());
    // Attaching comes before the first prompt, so the events of the chat's first turn reach this
    // client.
    gw.result("session.attach", {{"subscription_id", sub}, {"session_id", id}, {"level", "full"}, {"tail_items", 300}});
    // Waiting for the snapshot also moves the client's read position past it. When a test makes
    // two chats on one connection, the second call therefore cannot be satisfied by the first
    // chat's snapshot.
    EXPECT_FALSE(gw.wait_note([](const json& n) { return n["method"] == "snapshot"; }).is_null());
    return id;
  }
  // Sends a prompt and waits for its turn to end; returns the payloads of the turn's events.
  std::vector<json> turn(GwClient& gw, const std::string& id, const std::string& text) {
    // The position is taken before the prompt is sent. Events may arrive ahead of the prompt's
    // reply, and `call()` then files them in `seen()` while it waits; a position taken afterwards
    // would miss them.
    const std::size_t from = gw.seen().size();
    gw.result("session.prompt", {{"session_id", id}, {"content", json::array({{{"type", "text"}, {"text", text}}})}});
    // The wait starts at the first notification no earlier wait has passed, and it does not look
    // at which chat is idle. So an idle event left over from before would end it too soon: finish
    // one turn before the next begins.
    EXPECT_FALSE(gw.wait_event("state_changed", [](const json& p) { return p["state"] == "idle"; }).is_null());
    return payloads(gw, from);
  }
  // Copies the event payloads from position `from` onwards, in arrival order, and skips other
  // notifications such as snapshots and replays. Subscriptions are not told apart, so with two
  // chats attached the result can mix both. A `from` equal to the current size gives an empty
  // list.
  static std::vector<json> payloads(GwClient& gw, std::size_t from) {
    std::vector<json> out;
    for (std::size_t i = from; i < gw.seen().size(); ++i) {
      if (gw.seen()[i]["method"] == "event") out.push_back(gw.seen()[i]["params"]["event"]["payload"]);
    }
    return out;
  }
  // The text an item's deltas add up to.
  static std::string streamed(const std::vector<json>& events, const char* member) {
    // `member` picks the kind of delta: "text" for the agent's message, "output" for a command.
    // Pieces are joined across items without looking at their ids, so "hello ", "there, " and
    // "echo" become "hello there, echo", and two items of the same kind would run together.
    std::string text;
    for (const auto& e : events) {
      // The type is tested first because `e` is const: reading a key that a const json object
      // lacks is undefined, and other events need not have a `delta`.
      if (e["type"] == "item_delta" && e["delta"].contains(member)) text += e["delta"][member].get<std::string>();
    }
    return text;
  }
  // An event without a type still gives an entry, an empty string, so position i here is position
  // i in `events`. The echo test relies on that when it checks `kinds[1]` beside `plain[1]`.
  static std::vector<std::string> types(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
  }
  // Returns the whole `item_completed` payload, so the item itself is under its "item" key. The
  // pointer leads into the caller's vector and is good only while that vector lives unchanged; do
  // not pass a temporary. Null means no item of that kind was completed.
  static const json* last_item(const std::vector<json>& events, const std::string& kind) {
    const json* found = nullptr;
    for (const auto& e : events) {
      if (e["type"] == "item_completed" && e["item"]["type"] == kind) found = &e;
    }
    return found;
  }

  // The clients are locals of the test bodies, so they are destroyed before this member and the
  // directory outlasts them.
  TempDir dir_{"palv-gwg"};
};

TEST_F(GwGateway, EveryServedMethodIsInTheTable) {
  // The methods the client sends (the page's and the native side's), each asked with {}:
  // a served method may refuse the params, never answer "method not found".
  const char* served[] = {
      "session.list", "session.create", "session.get", "session.restart", "session.fork", "session.prompt",
      "session.steer", "session.attach", "session.detach", "session.items", "session.checkouts",
      "session.set_model", "session.set_effort", "session.set_goal", "session.clear_goal", "session.rewind",
      "session.interrupt", "session.set_title", "session.set_hidden", "session.set_pinned",
      "session.set_last_seen", "session.set_limit_continue", "session.switch_account",
      "session.set_approval_mode", "session.delete", "session.set_reviewed", "session.set_issue",
      "session.events", "workspace.list", "workspace.set_label", "workspace.set_hidden", "fs.list", "fs.mkdir",
      "fs.search", "agents.list", "capabilities.get", "vantrel.status", "vantrel.models", "vantrel.usage",
      "vantrel.install", "vantrel.install_status", "vantrel.uninstall", "vantrel.uninstall_status",
      "vantrel.auth_login", "vantrel.auth_login_status", "vantrel.auth_set", "vantrel.auth_clear",
      "vantrel.auth_logout", "vantrel.accounts_list", "vantrel.accounts_add", "vantrel.accounts_remove",
      "vantrel.accounts_set_default", "approval.pending", "approval.respond", "worktree.list",
      "worktree.create", "worktree.remove", "worktree.diff", "worktree.choice", "worktree.merge",
      "worktree.unattached", "worktree.hidden", "review.queue", "review.diff", "review.comment_add",
      "review.comment_list", "review.comment_delete", "review.send", "review.dispatch", "review.list",
      "review.forward", "skills.list", "skills.export", "skills.stage", "skills.commit", "skills.remove",
      "skills.fetch", "skills.fetch_status", "skills.install", "skills.adopt", "skills.mcp_list",
      "skills.mcp_add", "skills.mcp_link", "skills.mcp_remove", "collab.settings", "collab.set_settings",
      "collab.links", "collab.agents", "collab.send", "collab.message_status", "collab.set_reception",
      "collab.chats", "collab.tree", "collab.transcript", "collab.whoami", "collab.pairing",
      "collab.mint_token", "collab.set_link", "collab.remove_link", "usage.summary", "usage.settings",
      "usage.set_settings", "issue.status", "issue.list", "issue.get", "push.presence", "push.list",
      "push.set_device_muted", "push.test", "push.unregister", "auth", "hello", "gateway.update",
      "gateway.update_status", "system.status", "system.set_keep_awake", "system.set_telemetry", "port.list",
      "account.status", "account.link_start", "gateway.upload_begin", "gateway.upload_chunk",
      "gateway.install_upload", "pty.end"};
  // Later work: these stay absent, and the client treats them as such. (pty.attach and
  // pty.open are served too, but turn the connection into a terminal stream.)
  const char* absent[] = {"slack.status", "slack.clear", "slack.set"};
  // One gw answers both lists over one connection, so a method that ended the gw or broke the
  // stream would show at the next name, which the trace gives.
  auto gw = start();
  ASSERT_TRUE(gw);
  for (const char* method : served) {
    SCOPED_TRACE(method);
    json reply = gw->call(method, json::object());
    // This has to be fatal: `value()` on a null json throws, which would end the test without the
    // method's name in a plain message.
    ASSERT_FALSE(reply.is_null());
    // -32601 is JSON-RPC's "method not found". A reply with a result has no error, so the defaults
    // give 0 and it passes; a refusal of the empty params, such as -32602, passes as well. Only
    // the one code fails.
    EXPECT_NE(reply.value("error", json::object()).value("code", 0), -32601) << reply.dump();
  }
  for (const char* method : absent) {
    SCOPED_TRACE(method);
    // `error_code` gives 0 for success and 1 for no reply, so neither can be mistaken for the
    // refusal wanted here.
    EXPECT_EQ(gw->error_code(method, json::object()), -32601);
  }
  // A parameter of the wrong kind is named in backquotes, as the page expects.
  json bad = gw->call("session.get", {{"session_id", 7}});
  // The whole error object is compared, so a changed wording or an extra member fails too.
  EXPECT_EQ(bad["error"], (json{{"code", -32602}, {"message", "invalid params: `session_id` must be a string"}}));
}

// Asks for paths inside and outside the root through several methods, then looks at the disk as
// well as the replies, since a refusal sent after the folder was made would still be a breach.
TEST_F(GwGateway, PathsOutsideTheWorkspaceRootAreRefused) {
  // `outside` is a sibling of the root `home`, inside the test's own directory, so it exists and
  // can be read. A refusal must come from the fence and not from a missing folder.
  fs::create_directories(dir_ / "outside");
  // The first argument is the target and the second the link, so `home/escape` leads to `outside`.
  // By its text alone the path lies under the root; only resolving the link shows where it goes.
  fs::create_symlink(dir_ / "outside", root() / "escape");
  fs::create_directories(root() / "inner");
  const std::string r = root().string();
  auto gw = start();
  ASSERT_TRUE(gw);
  struct Case {
    const char* name;
    const char* method;
    json params;
    // True means the call must succeed; false means it must be refused by a method that exists.
    bool allowed;
  };
  // The cases share one gw. `home/demo/../..` climbs two steps from `demo`, to the parent of the
  // root. The NUL case gives the literal's length, 3, because without it the string would end at
  // its first byte; a C call that stopped at the NUL would see just the root, which is allowed.
  // From `inner`, the name `../../up` would land beside `home`, hence the check for `up` there
  // afterwards.
  const Case cases[] = {
      {"the root itself", "fs.list", {{"path", r}}, true},
      {"home shorthand", "fs.list", {{"path", "~"}}, true},
      {"a folder below", "fs.list", {{"path", "~/demo"}}, true},
      {"no path: the root", "fs.list", json::object(), true},
      {"outside", "fs.list", {{"path", (dir_ / "outside").string()}}, false},
      {"the system", "fs.list", {{"path", "/etc"}}, false},
      {"dot-dot out of the root", "fs.list", {{"path", r + "/demo/../.."}}, false},
      {"home shorthand dot-dot", "fs.list", {{"path", "~/../outside"}}, false},
      {"symlink leading out", "fs.list", {{"path", r + "/escape"}}, false},
      {"relative", "fs.list", {{"path", "demo"}}, false},
      {"NUL byte", "fs.list", {{"path", r + std::string("\0/x", 3)}}, false},
      {"mkdir below", "fs.mkdir", {{"parent", r + "/inner"}, {"name", "made"}}, true},
      {"mkdir outside", "fs.mkdir", {{"parent", (dir_ / "outside").string()}, {"name", "made"}}, false},
      {"mkdir through a symlink", "fs.mkdir", {{"parent", r + "/escape"}, {"name", "made2"}}, false},
      {"mkdir name climbing", "fs.mkdir", {{"parent", r + "/inner"}, {"name", "../../up"}}, false},
      {"mkdir name with a slash", "fs.mkdir", {{"parent", r + "/inner"}, {"name", "a/b"}}, false},
      {"search outside", "fs.search", {{"workspace_path", (dir_ / "outside").string()}, {"query", ""}}, false},
      {"chat outside", "session.create", {{"workspace_path", (dir_ / "outside").string()}, {"agent_id", "echo"}}, false},
      {"worktrees outside", "worktree.list", {{"workspace_path", "/"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = gw->error_code(c.method, c.params);
    if (c.allowed) {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_NE(code, 0);
      // An unknown method would fail for any path, so it must not pass for a refusal.
      EXPECT_NE(code, -32601);
    }
  }
  // The one allowed mkdir really made its folder, which shows that the missing folders below are
  // due to the refusals and not to a method that does nothing.
  EXPECT_TRUE(fs::is_directory(root() / "inner" / "made"));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "made"));
  // The case that goes through the symlink uses its own name, `made2`, so a folder found in
  // `outside` tells which of the two calls made it.
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "made2"));
  EXPECT_FALSE(fs::exists(dir_ / "up"));
  // One step up from `inner` is `home`, two steps is its parent. Both are checked, so a name that
  // was only partly cleaned up would be caught as well.
  EXPECT_FALSE(fs::exists(dir_ / "home" / "up"));

  json listing = gw->result("fs.list", {{"path", "~"}});
  // The answer has links resolved. The temporary directory may itself be reached through a link,
  // so the expected path is made canonical before the two are compared.
  EXPECT_EQ(listing["path"], fs::canonical(root()).string());
  EXPECT_TRUE(listing["parent"].is_null());  // nothing above the root is offered
  // The symlink is listed, but following it is refused (above).
  std::vector<std::string> names;
  for (const auto& d : listing["dirs"]) names.push_back(d["name"]);
  // The comparison covers the order too: the names come sorted. `made` is absent because it lies
  // in `inner`, one level further down.
  EXPECT_EQ(names, (std::vector<std::string>{"demo", "escape", "inner"}));
}

// Runs one chat through all its parts, and the order matters: the rewind at the end needs the turn
// id from the first prompt, and the approval cases need mode `ask`, which is switched to `auto`
// only after them.
TEST_F(GwGateway, EchoAgentTurns) {
  auto gw = start();
  ASSERT_TRUE(gw);
  const std::string id = create_chat(*gw);

  // Streamed back in pieces; the completed item holds the whole text.
  auto plain = turn(*gw, id, "hello there, echo");
  EXPECT_EQ(streamed(plain, "text"), "hello there, echo");
  const json* reply = last_item(plain, "agent_message");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ((*reply)["item"]["content"][0]["text"], "hello there, echo");
  auto kinds = types(plain);
  // The four fixed positions read below must exist before they are indexed.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], "state_changed");
  // The prompt, then the turn it starts.
  EXPECT_EQ(kinds[1], "item_started");
  EXPECT_EQ(plain[1]["item"]["type"], "user_message");
  EXPECT_EQ(kinds[2], "item_completed");
  EXPECT_EQ(kinds[3], "turn_started");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "item_delta"), 3);  // "hello ", "there, ", "echo"
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_completed"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_failed"), 0);

  // "fail" ends the turn as failed.
  auto failed = turn(*gw, id, "fail now");
  kinds = types(failed);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_failed"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_completed"), 0);

  // Words that wait for an answer: the answer decides what happens next.
  struct Case {
    const char* name;
    const char* prompt;
    // Sent unchanged as the `decision` of `approval.respond`.
    json decision;
    const char* said;         // the last agent message
    // Null means no command item may appear at all; an empty string means the command ran and
    // printed nothing, as `exit 3` does.
    const char* output;       // the command's streamed output, when it ran
  };
  // Standard output and standard error are expected in one text, in the order written: "one",
  // "two", then "err". `$$` is the shell's own process id, so the `ls` lists what the shell holds
  // open and not what `ls` opened for itself; 0, 1 and 2 are the standard streams. The doubled
  // backslashes leave `\n` for the shell's `printf` to turn into line ends.
  const Case cases[] = {
      {"command allowed", "run: printf 'one\\ntwo\\n'; echo err >&2",
       {{"type", "allow"}, {"scope", {{"type", "once"}}}}, "The command succeeded.", "one\ntwo\nerr\n"},
      {"command failing", "run: exit 3", {{"type", "allow"}, {"scope", {{"type", "once"}}}},
       "The command exited with code 3.", ""},
      // Its own three streams only: a copy of the gw's protocol pipe would keep a dead gw
      // looking alive while the command runs.
      {"command with its own streams", "run: ls /proc/$$/fd", {{"type", "allow"}, {"scope", {{"type", "once"}}}},
       "The command succeeded.", "0\n1\n2\n"},
      {"command denied", "run: touch denied-file", {{"type", "deny"}, {"message", "not now"}},
       "The command was not run: not now", nullptr},
      {"question answered", "ask: Which colour? | red | blue", {{"type", "allow"}, {"updated_input", "blue"}},
       "You answered: blue", nullptr},
      {"question declined", "ask: Which colour? | red | blue", {{"type", "deny"}}, "No answer was given.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the prompt, as in `turn()`. That helper cannot be used here because the turn
    // stops at the approval and becomes idle only after the answer below.
    const std::size_t from = gw->seen().size();
    gw->result("session.prompt", {{"session_id", id}, {"content", json::array({{{"type", "text"}, {"text", c.prompt}}})}});
    json asked = gw->wait_event("approval_requested");
    ASSERT_FALSE(asked.is_null());
    const json request = asked["params"]["event"]["payload"]["request"];
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // prompt begins with "ask:". The text after it is split at the bars and trimmed: the first
    // part is the question, the rest are the options.
    if (std::string(c.prompt).rfind("ask:", 0) == 0) {
      EXPECT_EQ(request["subject"], (json{{"type", "question"}, {"prompt", "Which colour?"}, {"options", {"red", "blue"}}}));
    } else {
      EXPECT_EQ(request["subject"]["type"], "command");
      EXPECT_EQ(request["subject"]["argv"][0], "/bin/sh");
      EXPECT_EQ(request["subject"]["cwd"], fs::canonical(demo()).string());
    }
    // The waiting approval must show both in the chat's own count and in the list across chats.
    // After the answer the chat's count has to be back at 0.
    EXPECT_EQ(gw->result("session.get", {{"session_id", id}})["session"]["pending_approvals"], 1);
    EXPECT_EQ(gw->result("approval.pending")["pending"].size(), 1u);
    gw->result("approval.respond", {{"approval_id", request["id"]}, {"decision", c.decision}});
    ASSERT_FALSE(gw->wait_event("state_changed", [](const json& p) { return p["state"] == "idle"; }).is_null());
    auto events = payloads(*gw, from);
    // After the answer the turn runs on, and says so before it ends.
    auto answered = std::find_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "approval_resolved"; });
    ASSERT_NE(answered, events.end());
    auto ended = std::find_if(answered, events.end(), [](const json& e) { return e["type"] == "turn_completed"; });
    EXPECT_TRUE(std::any_of(answered, ended, [](const json& e) { return e["type"] == "state_changed" && e["state"] == "running"; }));
    const json* said = last_item(events, "agent_message");
    ASSERT_NE(said, nullptr);
    EXPECT_EQ((*said)["item"]["content"][0]["text"], c.said);
    const json* command = last_item(events, "command_exec");
    // A denied command and a question leave no command item. When the command ran, the streamed
    // pieces and the finished item must hold the same text, so a client can rely on either.
    if (c.output == nullptr) {
      EXPECT_EQ(command, nullptr);
    } else {
      ASSERT_NE(command, nullptr);
      EXPECT_EQ(streamed(events, "output"), c.output);
      EXPECT_EQ((*command)["item"]["output"], c.output);
    }
    EXPECT_EQ(gw->result("session.get", {{"session_id", id}})["session"]["pending_approvals"], 0);
  }
  // The denied command would have made this in the chat's folder, so its absence shows that the
  // command was not run, whatever the reply said.
  EXPECT_FALSE(fs::exists(fs::path(demo()) / "denied-file"));

  // A running command is interrupted; it is stopped with its children.
  gw->result("session.set_approval_mode", {{"session_id", id}, {"mode", "auto"}});
  const std::size_t from = gw->seen().size();
  gw->result("session.prompt", {{"session_id", id},
                                {"content", json::array({{{"type", "text"}, {"text", "run: echo started; sleep 30 & wait"}}})}});
  // The first output shows that the command is running, so the interrupt below meets a live
  // process and not a turn that is still starting.
  ASSERT_FALSE(gw->wait_event("item_delta", [](const json& p) { return p["delta"].contains("output"); }).is_null());
  gw->result("session.interrupt", {{"session_id", id}});
  json ended = gw->wait_event("turn_completed");
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended["params"]["event"]["payload"]["interrupted"], true);
  auto stopped = payloads(*gw, from);
  const json* command = last_item(stopped, "command_exec");
  ASSERT_NE(command, nullptr);
  // A shell reports death by a signal as 128 plus the signal's number; 9 is SIGKILL, which gives
  // 137.
  EXPECT_EQ((*command)["item"]["exit_code"], 128 + 9);
  // The turn's end has arrived by now, so there is nothing left to steer and the request is
  // refused.
  EXPECT_EQ(gw->error_code("session.steer", {{"session_id", id}, {"text", "late"}}), -32000);

  // A steer while the turn runs (its command waits for a file) is answered in the same turn.
  auto steered_from = gw->seen().size();
  gw->result("session.prompt",
             {{"session_id", id},
              {"content", json::array({{{"type", "text"}, {"text", "run: echo waiting; while [ ! -e go ]; do sleep 0.02; done"}}})}});
  // This wait also carries the client past any idle event of the interrupted turn, where the last
  // wait stopped at `turn_completed`. Without it the idle wait below could match that old event
  // and end before this turn does.
  ASSERT_FALSE(gw->wait_event("item_delta", [](const json& p) { return p["delta"].contains("output"); }).is_null());
  // The call returns only once the steer is answered, and the file `go` is made after that. The
  // command cannot finish before then, so the steer is sure to arrive during the turn.
  gw->result("session.steer", {{"session_id", id}, {"text", "and five"}});
  // Opening the stream creates the file, and its existence is all the loop in the command tests.
  // The command runs in the chat's folder, so the bare name `go` means this path.
  std::ofstream(fs::path(demo()) / "go") << "";
  ASSERT_FALSE(gw->wait_event("state_changed", [](const json& p) { return p["state"] == "idle"; }).is_null());
  const auto steered = payloads(*gw, steered_from);
  const json* last = last_item(steered, "agent_message");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ((*last)["item"]["content"][0]["text"], "Steered: and five");

  // Rewinding to the first turn leaves no items; a later attach shows the trimmed transcript.
  std::string first_turn = plain[1]["turn_id"];
  // The turn named is removed along with those after it, which is why the snapshot below must have
  // no items at all.
  gw->result("session.rewind", {{"session_id", id}, {"to", first_turn}});
  gw->result("session.attach", {{"subscription_id", "after-rewind"}, {"session_id", id}, {"level", "full"}});
  json snapshot = gw->wait_note([](const json& n) {
    return n["method"] == "snapshot" && n["params"]["subscription_id"] == "after-rewind";
  });
  ASSERT_FALSE(snapshot.is_null());
  EXPECT_TRUE(snapshot["params"]["session"]["items"].empty());
  EXPECT_EQ(gw->error_code("session.rewind", {{"session_id", id}, {"to", "no-such-turn"}}), -32004);
}

TEST_F(GwGateway, EchoNamesAChatAfterItsFirstPrompt) {
  auto gw = start();
  ASSERT_TRUE(gw);
  struct Case {
    const char* name;
    const char* given;  // the title session.create was given, if any
    const char* first;
    const char* title;  // as the session_title event and the record carry it
  };
  // A named variable, because the case below keeps a bare pointer into it; it has to outlive the
  // loop.
  const std::string long_prompt =
      "please   rename the configuration loader so that it reads every file in the folder\nand more";
  // The title comes from the first line only, with outer blanks dropped and each run of spaces or
  // tabs made one space. The long line is cut after "reads", at 55 characters before the ellipsis;
  // with " every" it would have 61. A title given at creation is kept as it is.
  const Case cases[] = {
      {"short", nullptr, "  fix the\tlogin  page \n  and the rest", "fix the login page"},
      {"long, cut at a word", nullptr, long_prompt.c_str(), "please rename the configuration loader so that it reads\u2026"},
      {"titled at creation", "Mine", "hello", "Mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json params{{"workspace_path", demo()}, {"agent_id", "echo"}, {"approval_mode", "ask"}};
    // The key is left out when no title is given, and not sent as null.
    if (c.given != nullptr) params["title"] = c.given;
    const std::string id = gw->result("session.create", params)["session"].value("id", "");
    // The subscription takes the chat's id as its name, because the chats of all three cases are
    // attached on the same connection and need different names.
    gw->result("session.attach", {{"subscription_id", id}, {"session_id", id}, {"level", "full"}});
    auto first = turn(*gw, id, c.first);
    // A second prompt with quite different words shows that only the first one names the chat.
    auto second = turn(*gw, id, "something else entirely");
    const auto titled = [](const std::vector<json>& events) {
      return std::count_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "session_title"; });
    };
    // A chat that was given a title sends no title event; the others send exactly one, in their
    // first turn.
    EXPECT_EQ(titled(first), c.given == nullptr ? 1 : 0);
    EXPECT_EQ(titled(second), 0);
    for (const auto& e : first) {
      if (e["type"] == "session_title") {
        EXPECT_EQ(e["title"], c.title);
      }
    }
    EXPECT_EQ(gw->result("session.get", {{"session_id", id}})["session"]["title"], c.title);
  }
}

TEST_F(GwGateway, StateSurvivesARestartAndSeqKeepsRising) {
  std::string id;
  std::uint64_t last_seq = 0;
  std::uint64_t list_version = 0;
  {
    // This client lives only inside the block, so it is gone before the second gw starts. What the
    // second part compares is kept in the variables outside.
    auto gw = start();
    ASSERT_TRUE(gw);
    id = create_chat(*gw);
    turn(*gw, id, "remember me");
    gw->result("session.set_title", {{"session_id", id}, {"title", "Kept"}});
    gw->result("workspace.set_label", {{"path", demo()}, {"label", "Demo"}});
    json listed = gw->result("session.list");
    // Read after the last change, so these are the numbers the restarted gw has to go on from.
    last_seq = listed["sessions"][0]["last_seq"];
    list_version = listed["list_version"];
    // The end of its input is what tells the gw to stop. Waiting for exit code 0 makes sure it has
    // finished with its files before the test puts others among them.
    gw->process().close_stdin();
    ASSERT_EQ(gw->process().wait_exit(GwClient::wait_limit), 0);
  }
  // Leftovers beside the state: a temporary of an interrupted save, a broken session file
  // and a hostile one nested past the cap. None is taken for a session; the good one is.
  const fs::path sessions = fs::path(data()) / "state" / "sessions";
  // Confirms that a chat is kept under its id in this folder, so the leftovers written next are
  // put where the gw looks for sessions.
  ASSERT_TRUE(fs::exists(sessions / (id + ".json")));
  std::ofstream(sessions / (id + ".json.tmp.1.0")) << "{\"record\":";
  std::ofstream(sessions / "broken.json") << "{\"record\": {\"id\": \"broken\"";
  // The brackets balance, so this is well-formed JSON, and only its depth of 100,000 can rule it
  // out.
  std::ofstream(sessions / "deep.json") << std::string(100000, '[') << std::string(100000, ']');

  auto gw = start();
  ASSERT_TRUE(gw);
  json listed = gw->result("session.list");
  ASSERT_EQ(listed["sessions"].size(), 1u);
  const json& chat = listed["sessions"][0];
  EXPECT_EQ(chat["id"], id);
  EXPECT_EQ(chat["title"], "Kept");
  EXPECT_EQ(chat["workspace_label"], "Demo");
  // No turn was running when the gw stopped, so the restart itself adds no event to the chat.
  EXPECT_EQ(chat["last_seq"], last_seq);
  // A cursor from before the restart never matches again, even if the last changes were lost.
  EXPECT_GT(listed["list_version"].get<std::uint64_t>(), list_version);

  // The history is there, and new events continue the numbering.
  json history = gw->result("session.events", {{"session_id", id}, {"after_seq", 0}, {"max_bytes", 1 << 20}});
  // As many events as the last number means that the numbering starts at 1 and has no gaps. The
  // limit of 1 MiB lets this short history come in one page.
  ASSERT_EQ(history["events"].size(), last_seq);
  EXPECT_EQ(history["events"].back()["seq"], last_seq);
  // Given `since_seq`, the attach is answered with a replay of later events and not with a
  // snapshot. Nothing is newer than `last_seq`, so the replay is empty.
  gw->result("session.attach", {{"subscription_id", "again"}, {"session_id", id}, {"level", "full"}, {"since_seq", last_seq}});
  json replay = gw->wait_note([](const json& n) { return n["method"] == "replay"; });
  ASSERT_FALSE(replay.is_null());
  EXPECT_TRUE(replay["params"]["events"].empty());
  turn(*gw, id, "and again");
  // Starts at the largest value so that the first event replaces it. The client is new and has
  // seen only events of this gw, so the lowest must be the number right after the old last one:
  // neither used again nor skipped.
  std::uint64_t lowest = UINT64_MAX;
  for (const auto& n : gw->seen()) {
    if (n["method"] == "event") lowest = std::min(lowest, n["params"]["seq"].get<std::uint64_t>());
  }
  EXPECT_EQ(lowest, last_seq + 1);
}

// A turn that was running when the gateway went away ends when it is back, as a live stop
// would: the unfinished command ends as it stood, the stop is an error item a snapshot carries,
// the turn ends as interrupted and the chat is idle; a replay tells the same.
TEST_F(GwGateway, ATurnRunningWhenTheGatewayWentAwayEndsWhenItIsBack) {
  std::string id;
  std::uint64_t last_seq = 0;
  {
    auto gw = start();
    ASSERT_TRUE(gw);
    // The mode is `auto`, so the command starts without an approval; `create_chat` would have made
    // a chat that asks.
    json created = gw->result("session.create", {{"workspace_path", demo()}, {"agent_id", "echo"}, {"approval_mode", "auto"}});
    id = created["session"].value("id", "");
    gw->result("session.attach", {{"subscription_id", "sub"}, {"session_id", id}, {"level", "full"}});
    gw->result("session.prompt", {{"session_id", id}, {"content", json::array({{{"type", "text"}, {"text", "run: sleep 60"}}})}});
    // Stopping before the command item exists would leave nothing unfinished to close, and the
    // checks after the restart look for that very item.
    ASSERT_FALSE(gw->wait_event("item_started", [](const json& p) { return p["item"]["type"] == "command_exec"; }).is_null());
    json running = gw->result("session.get", {{"session_id", id}})["session"];
    ASSERT_NE(running["state"], "idle");
    // `sleep` prints nothing, so the chat adds no events between this reading and the stop. The
    // replay asked for from here must then hold just what ended the turn.
    last_seq = running["last_seq"];
    gw->process().close_stdin();
    // The gw has to exit within the limit of 10 seconds although its command would sleep for 60:
    // it does not wait for the command.
    ASSERT_EQ(gw->process().wait_exit(GwClient::wait_limit), 0);
  }
  auto gw = start();
  ASSERT_TRUE(gw);
  // Asked before any attach: the turn is closed by the restart itself and not by a client coming
  // back.
  EXPECT_EQ(gw->result("session.get", {{"session_id", id}})["session"]["state"], "idle");

  gw->result("session.attach", {{"subscription_id", "s"}, {"session_id", id}, {"level", "full"}});
  json snapshot = gw->wait_note([](const json& n) { return n["method"] == "snapshot"; });
  ASSERT_FALSE(snapshot.is_null());
  const json& items = snapshot["params"]["session"]["items"];
  // With fewer than two items, `size() - 2` would wrap round to a huge unsigned index, so this has
  // to be fatal.
  ASSERT_GE(items.size(), 2u);
  const json& command = items[items.size() - 2];
  EXPECT_EQ(command["payload"]["type"], "command_exec");
  EXPECT_EQ(command["streaming"], false);
  EXPECT_EQ(items.back()["payload"], json({{"type", "error"}, {"message", "The gateway restarted; the running turn was stopped."}}));
  // The error item belongs to the turn that was cut off, not to a new one.
  EXPECT_EQ(items.back()["turn_id"], command["turn_id"]);

  gw->result("session.attach", {{"subscription_id", "r"}, {"session_id", id}, {"level", "full"}, {"since_seq", last_seq}});
  json replay = gw->wait_note([](const json& n) { return n["method"] == "replay" && n["params"]["subscription_id"] == "r"; });
  ASSERT_FALSE(replay.is_null());
  std::vector<std::string> told;
  for (const auto& e : replay["params"]["events"]) {
    const json& p = e["payload"];
    // Makes one short word for each event: an item event gives "item_completed:command_exec", a
    // `turn_completed` with the flag set gives "turn_completed:interrupted", and an event with
    // neither is just its type.
    told.push_back(p.value("type", "") + (p.contains("item") ? ":" + p["item"].value("type", "") : "") +
                   (p.value("interrupted", false) ? ":interrupted" : ""));
  }
  // The whole list is compared, so the order counts and one event too many fails: the items close
  // first, then the turn, then the chat's state changes.
  EXPECT_EQ(told, (std::vector<std::string>{"item_completed:command_exec", "item_completed:error", "turn_completed:interrupted", "state_changed"}));
}

// A gw killed while it streams, between saves of the chat: started again, it still holds every
// event it sent and numbers on past them, so a client that re-attaches from its newest seq is
// told how the turn ended rather than nothing.
TEST_F(GwGateway, ASeqIsNeverGivenTwiceAcrossAKill) {
  std::string id;
  std::uint64_t newest = 0;
  // What the client has read, by number, to be held against the history after the restart.
  std::map<std::uint64_t, json> sent;
  {
    auto gw = start();
    ASSERT_TRUE(gw);
    json created = gw->result("session.create", {{"workspace_path", demo()}, {"agent_id", "echo"}, {"approval_mode", "auto"}});
    id = created["session"].value("id", "");
    gw->result("session.attach", {{"subscription_id", "sub"}, {"session_id", id}, {"level", "full"}});
    // Output every few milliseconds: whenever the kill comes, the newest events are not saved.
    gw->result("session.prompt", {{"session_id", id},
                                  {"content", json::array({{{"type", "text"}, {"text", "run: while echo tick; do sleep 0.01; done"}}})}});
    // `wait_event` calls the lambda only for events of the wanted type, once for each, so this
    // counts output pieces alone. The 30th ends the wait, with the command still printing.
    int deltas = 0;
    ASSERT_FALSE(gw->wait_event("item_delta", [&](const json&) { return ++deltas == 30; }).is_null());
    // A kill and not a closed input: the gw gets no chance to save on its way out.
    gw->process().kill();
    // Only that it ended is asked, since a killed process does not exit with 0. The second gw must
    // not start while the first is alive.
    ASSERT_TRUE(gw->process().wait_exit(GwClient::wait_limit).has_value());
    // This covers what the client has read. Events still in the pipe at the kill are not in it, so
    // the history may hold more than `sent`, and the check below goes one way only.
    for (const auto& n : gw->seen()) {
      if (n["method"] != "event") continue;
      newest = std::max(newest, n["params"]["seq"].get<std::uint64_t>());
      sent[n["params"]["seq"].get<std::uint64_t>()] = n["params"]["event"]["payload"];
    }
  }
  auto gw = start();
  ASSERT_TRUE(gw);
  // The restarted gw holds every event it sent, each under the seq it was sent with.
  json history = gw->result("session.events", {{"session_id", id}, {"after_seq", 0}, {"max_bytes", 1 << 20}});
  std::map<std::uint64_t, json> kept;
  for (const auto& e : history["events"]) kept[e["seq"].get<std::uint64_t>()] = e["payload"];
  for (const auto& [seq, payload] : sent) {
    auto it = kept.find(seq);
    ASSERT_NE(it, kept.end()) << "seq " << seq << " was lost";
    // The number being there is not enough: a gw that lost events and counted on from an older
    // save would use the same numbers for other payloads.
    EXPECT_EQ(it->second, payload) << "seq " << seq << " given twice";
  }
  gw->result("session.attach", {{"subscription_id", "again"}, {"session_id", id}, {"level", "full"}, {"since_seq", newest}});
  json replay = gw->wait_note([](const json& n) { return n["method"] == "replay"; });
  ASSERT_FALSE(replay.is_null());
  bool interrupted = false;
  for (const auto& e : replay["params"]["events"]) {
    // `since_seq` is exclusive, so the event the client already has must not come again.
    EXPECT_GT(e["seq"].get<std::uint64_t>(), newest);
    interrupted = interrupted || (e["payload"]["type"] == "turn_completed" && e["payload"].value("interrupted", false));
  }
  // The closing event must be numbered above all the client saw. With a lower number the replay
  // would leave it out, and the client would go on showing a running turn.
  EXPECT_TRUE(interrupted) << "the replay after seq " << newest << ": " << replay.dump();
  EXPECT_GT(replay["params"]["high_water_seq"].get<std::uint64_t>(), newest);
}

// A test removes the gw's data directory as it ends; changes the gw saves after that do not
// make the directory again (a leftover that kept the gw serving and failed the removal).
TEST_F(GwGateway, ARemovedDataDirectoryIsNotMadeAgain) {
  auto gw = start();
  ASSERT_TRUE(gw);
  // The new chat and the label give the gw state to save, so that its shutdown has something to
  // write.
  create_chat(*gw);
  gw->result("workspace.set_label", {{"path", demo()}, {"label", "Demo"}});
  // Removed while the gw still runs; its input is closed only afterwards, so whatever it saves on
  // stopping meets a missing directory.
  fs::remove_all(data());
  gw->process().close_stdin();
  // The gw must still exit with 0, so a save that has nowhere to go is no failure. Looking for the
  // directory only after the exit means that no later save can slip past the check.
  ASSERT_EQ(gw->process().wait_exit(GwClient::wait_limit), 0);
  EXPECT_FALSE(fs::exists(data()));
}

// A scenario's seeded events make the transcript a snapshot shows, as live events would: the
// items with their payloads and times, the waiting approval, the chat's state; and the approval
// is answered although no turn waits on it.
TEST_F(GwGateway, SeededEventsMakeTheSnapshotsTranscript) {
  // Builds a seeded event of turn `t1` at time 1000, which the item times in the snapshot are
  // checked against. The deltas are written out by hand and carry no time.
  auto item = [](const char* type, const char* id, json body) {
    return json{{"at_ms", 1000}, {"payload", {{"type", type}, {"item_id", id}, {"turn_id", "t1"}, {"item", std::move(body)}}}};
  };
  // Eight events that make three items. `c1` goes through its whole life; `k1` gets a start and a
  // delta but no completion, and the approval stays open, so the turn looks like one stopped
  // halfway.
  json events = json::array({
      json{{"payload", {{"type", "turn_started"}, {"turn_id", "t1"}}}},
      item("item_completed", "u1", {{"type", "user_message"}, {"content", {{{"type", "text"}, {"text", "fix it"}}}}}),
      item("item_started", "c1", {{"type", "command_exec"}, {"command", "ls"}, {"output", ""}}),
      json{{"payload", {{"type", "item_delta"}, {"item_id", "c1"}, {"delta", {{"output", "a.txt\n"}}}}}},
      item("item_completed", "c1", {{"type", "command_exec"}, {"command", "ls"}, {"output", "a.txt\n"}, {"exit_code", 0}}),
      item("item_started", "k1", {{"type", "tool_call"}, {"name", "Read"}, {"input", {{"path", "a.txt"}}}}),
      json{{"payload", {{"type", "item_delta"}, {"item_id", "k1"}, {"delta", {{"output", "hello"}}}}}},
      json{{"payload", {{"type", "approval_requested"},
                        {"request", {{"id", "ap1"},
                                     {"subject", {{"type", "command"}, {"argv", json::array({"rm", "a.txt"})}, {"cwd", demo()}}},
                                     {"reason", nullptr}, {"suggestions", json::array()}}}}}},
  });
  // Takes the place of the scenario from SetUp, so the root is named again. The key `seeded` is
  // the id the chat is asked for below.
  write_scenario(data(), {{"workspace_root", root().string()},
                          {"sessions", {{"seeded", {{"meta", {{"workspace_path", demo()}, {"agent_id", "echo"}, {"title", "Seeded"}}},
                                                   {"events", events}}}}}});
  auto gw = start();
  ASSERT_TRUE(gw);
  json listed = gw->result("session.list");
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["state"], "requires_action");
  EXPECT_EQ(listed["sessions"][0]["pending_approvals"], 1);
  // Seeded events are numbered like live ones, from 1, so eight events give a last number of 8.
  EXPECT_EQ(listed["sessions"][0]["last_seq"], events.size());

  gw->result("session.attach", {{"subscription_id", "s"}, {"session_id", "seeded"}, {"level", "full"}});
  json snapshot = gw->wait_note([](const json& n) { return n["method"] == "snapshot"; });
  ASSERT_FALSE(snapshot.is_null());
  const json& session = snapshot["params"]["session"];
  const json& items = session["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["payload"]["content"][0]["text"], "fix it");
  EXPECT_EQ(items[0]["started_at_ms"], 1000);
  // For `c1` the completed item gives the output; for `k1`, which never completed, the delta
  // "hello" is added to the started item, and it still counts as streaming.
  EXPECT_EQ(items[1]["payload"]["output"], "a.txt\n");
  EXPECT_EQ(items[1]["streaming"], false);
  EXPECT_EQ(items[1]["ended_at_ms"], 1000);
  EXPECT_EQ(items[2]["payload"]["output"], "hello");
  EXPECT_EQ(items[2]["streaming"], true);
  ASSERT_EQ(session["pending"].size(), 1u);

  gw->result("approval.respond", {{"approval_id", "ap1"}, {"decision", {{"type", "allow"}, {"scope", {{"type", "once"}}}}}});
  json resolved = gw->wait_event("approval_resolved", [](const json&) { return true; });
  ASSERT_FALSE(resolved.is_null());
  EXPECT_EQ(resolved["params"]["event"]["payload"]["summary"], "Allowed once");
  // Nothing carries the seeded turn on: the chat is idle again, and says so to its subscribers.
  ASSERT_FALSE(gw->wait_event("state_changed", [](const json& p) { return p["state"] == "idle"; }).is_null());
  EXPECT_EQ(gw->result("session.get", {{"session_id", "seeded"}})["session"]["state"], "idle");
  EXPECT_EQ(gw->result("approval.pending")["pending"].size(), 0u);
  // An approval can be answered once. Afterwards its id is refused with the same code as an
  // unknown turn in a rewind.
  EXPECT_EQ(gw->error_code("approval.respond", {{"approval_id", "ap1"}, {"decision", {{"type", "deny"}}}}), -32004);
}

// Messages between chats: a message to a chat whose reception is paused waits, and arrives when
// it resumes (the sender gets the delivered receipt); snapshots and older pages carry the
// messages placed among their items, with the receipts, also after a restart.
TEST_F(GwGateway, MessagesBetweenChatsWaitForReceptionAndShowInHistory) {
  // Declared outside the block because the part after the restart looks for the same chats and the
  // same message.
  std::string a;
  std::string b;
  std::string message_id;
  // The wrappers of a list whose message is of `type`.
  auto of_type = [](const json& list, const char* type) {
    // Each entry wraps its message with a time and `after_items`, the number of the chat's items
    // that come before it. The matches are copied, so the result does not depend on the snapshot
    // it came from.
    std::vector<json> out;
    for (const auto& w : list) {
      if (w["message"]["type"] == type) out.push_back(w);
    }
    return out;
  };
  // Each call needs a subscription name of its own: the wait matches on it, so one chat's snapshot
  // is not taken for another's. The session is returned as a copy, since `note` ends with the
  // call.
  auto snapshot = [&](GwClient& gw, const std::string& id, const std::string& sub, std::uint64_t tail) {
    gw.result("session.attach", {{"subscription_id", sub}, {"session_id", id}, {"level", "full"}, {"tail_items", tail}});
    json note = gw.wait_note([&](const json& n) { return n["method"] == "snapshot" && n["params"]["subscription_id"] == sub; });
    EXPECT_FALSE(note.is_null());
    return note["params"]["session"];
  };
  {
    auto gw = start();
    ASSERT_TRUE(gw);
    a = create_chat(*gw, "a");
    b = create_chat(*gw, "b");
    // The turn leaves two items in the sender's chat, the prompt and the reply, which is why the
    // message is expected with `after_items` 2.
    turn(*gw, a, "before the message");
    const std::string to = gw->result("collab.whoami", {{"session_id", b}})["handle"];
    gw->result("collab.set_reception", {{"session_id", b}, {"paused", true}});
    // The `request_id` stays the same when these params are sent a second time below, and that
    // must give back the first message's id.
    const json params{{"session_id", a}, {"to", to}, {"text", "hello there"}, {"reply_to", nullptr},
                      {"request_id", "app-1"}, {"report", false}, {"hops", 0}};
    json queued = gw->result("collab.send", params);
    EXPECT_EQ(queued["state"], "queued");
    EXPECT_EQ(queued["waiting"], "paused");
    message_id = queued["message_id"];
    // The same request again is the same message.
    EXPECT_EQ(gw->result("collab.send", params)["message_id"], message_id);
    EXPECT_EQ(gw->result("collab.message_status", {{"session_id", a}, {"message_id", message_id}})["state"], "queued");

    gw->result("collab.set_reception", {{"session_id", b}, {"paused", false}});
    // The state is part of the condition because the sender's chat gets a "queued" receipt as
    // well, and that one comes first.
    json delivered = gw->wait_event("agent_message_delivery", [](const json& p) { return p["state"] == "delivered"; });
    ASSERT_FALSE(delivered.is_null());
    EXPECT_EQ(delivered["params"]["subscription_id"], "a");
    EXPECT_EQ(delivered["params"]["event"]["payload"]["receipt"]["message_id"], message_id);
    json status = gw->result("collab.message_status", {{"session_id", a}, {"message_id", message_id}});
    EXPECT_EQ(status["state"], "delivered");
    // The reason for waiting is given only while the message waits.
    EXPECT_FALSE(status.contains("waiting"));
    // Resuming again delivers nothing twice.
    const std::size_t seen = gw->seen().size();
    gw->result("collab.set_reception", {{"session_id", b}, {"paused", false}});
    // The turn gives a second delivery time to show itself before the payloads are searched. It
    // also adds the two items that follow the message in the paging checks.
    turn(*gw, a, "after the message");
    for (const auto& p : payloads(*gw, seen)) EXPECT_NE(p["type"], "agent_message_delivery");
    gw->process().close_stdin();
    ASSERT_EQ(gw->process().wait_exit(GwClient::wait_limit), 0);
  }

  auto gw = start();
  ASSERT_TRUE(gw);
  // The sender's chat: two items, the message, two items. A snapshot of the newest two carries
  // the message and both receipts; one of the newest item leaves the message to the older page.
  json whole = snapshot(*gw, a, "s1", 2);
  auto sent = of_type(whole["messages"], "agent_message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["after_items"], 2);
  EXPECT_EQ(sent[0]["message"]["direction"], "out");
  EXPECT_EQ(sent[0]["message"]["text"], "hello there");
  EXPECT_EQ(sent[0]["message"]["message_id"], message_id);
  EXPECT_TRUE(sent[0]["at_ms"].is_number_unsigned());
  auto receipts = of_type(whole["messages"], "agent_message_delivery");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0]["message"]["state"], "queued");
  EXPECT_EQ(receipts[1]["message"]["state"], "delivered");

  // A message belongs to the page holding the item right after it. Items count from 0 and the
  // message has two before it, so the newest two items, 2 and 3, bring it along, while item 3
  // alone does not. The receipts are expected in both.
  json tail = snapshot(*gw, a, "s2", 1);
  EXPECT_TRUE(of_type(tail["messages"], "agent_message").empty());
  EXPECT_EQ(of_type(tail["messages"], "agent_message_delivery").size(), 2u);
  // Items 0, 1 and 2: the message sits between 1 and 2 and is part of this page.
  json older = gw->result("session.items", {{"session_id", a}, {"before", 3}, {"max_items", 10}});
  ASSERT_EQ(older["items"].size(), 3u);
  EXPECT_EQ(of_type(older["messages"], "agent_message").size(), 1u);
  EXPECT_EQ(of_type(older["messages"], "agent_message_delivery").size(), 2u);
  // Items 0 and 1: the message comes after the last of them, so it is left to the next page.
  // Together with the page above this shows that paging gives it neither twice nor not at all.
  json oldest = gw->result("session.items", {{"session_id", a}, {"before", 2}, {"max_items", 10}});
  EXPECT_TRUE(oldest["messages"].empty());

  // The receiving chat: the incoming message before any item, and its reception changes.
  json received = snapshot(*gw, b, "s3", 300);
  auto in = of_type(received["messages"], "agent_message");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["message"]["direction"], "in");
  EXPECT_EQ(in[0]["message"]["from"]["session_id"], a);
  EXPECT_EQ(in[0]["after_items"], 0);
  // One for each `set_reception` call: paused, resumed, and resumed again, although the last
  // changed nothing.
  EXPECT_EQ(of_type(received["messages"], "reception_changed").size(), 3u);
}

TEST_F(GwGateway, HistoryPagesAndListLongPoll) {
  auto gw = start();
  ASSERT_TRUE(gw);
  const std::string id = create_chat(*gw);
  // Sixteen short words make many small events, enough to fill several of the small pages below.
  turn(*gw, id, "a b c d e f g h i j k l m n o p");
  json all = gw->result("session.events", {{"session_id", id}, {"after_seq", 0}});
  // The reference must be complete in one answer, or the comparison with the joined pages would
  // mean nothing.
  ASSERT_FALSE(all["more"].get<bool>());
  // Small pages add up to the whole history, in order, with no event twice.
  json paged = json::array();
  // Null at first, and sent that way, which asks for the beginning; after that it holds the
  // `next_offset` of the page before.
  json offset;
  // The bound ends the test if the gw were to say "more" without end. An empty page is fatal for
  // the same reason: it would bring the reader no further.
  for (int pages = 0; pages < 1000; ++pages) {
    json page = gw->result("session.events", {{"session_id", id}, {"after_seq", 0}, {"max_bytes", 300}, {"offset", offset}});
    ASSERT_FALSE(page["events"].empty());
    for (const auto& e : page["events"]) paged.push_back(e);
    if (!page["more"].get<bool>()) break;
    offset = page["next_offset"];
  }
  EXPECT_EQ(paged, all["events"]);
  json after = gw->result("session.events", {{"session_id", id}, {"after_seq", 5}});
  // `after_seq` is exclusive: after 5 comes 6.
  EXPECT_EQ(after["events"][0]["seq"], 6);
  EXPECT_EQ(gw->error_code("session.events", {{"session_id", "nobody"}, {"after_seq", 0}}), -32001);

  // A long poll on the current version answers as soon as something changes.
  const std::uint64_t version = gw->result("session.list")["list_version"];
  // With no time to wait, an unchanged list is answered at once and says just that.
  json quiet = gw->result("session.list", {{"since_version", version}, {"wait_ms", 0}});
  EXPECT_EQ(quiet["unchanged"], true);
  // Requests run side by side: the title changes while the poll waits.
  ASSERT_TRUE(gw->process().write(
      json{{"id", 100}, {"method", "session.list"}, {"params", {{"since_version", version}, {"wait_ms", 20000}}}}.dump() + "\n" +
      json{{"id", 101}, {"method", "session.set_title"}, {"params", {{"session_id", id}, {"title", "Changed"}}}}.dump() + "\n"));
  // The two requests were written by hand in one go because `call()` would wait for the poll's
  // reply before the title could be sent. Reading by hand also means that notifications met here
  // do not get into `seen()`.
  json changed;
  // The replies may come in either order with events between them, so up to ten lines are read
  // until the one with id 100. Each read waits 10 seconds at most, less than the poll's 20, so a
  // poll that ended only by running out of time would fail here.
  for (int i = 0; i < 10 && changed.is_null(); ++i) {
    auto line = gw->process().read_line(GwClient::wait_limit);
    ASSERT_TRUE(line);
    json f = json::parse(*line);
    if (f.value("id", 0) == 100) changed = f["result"];
  }
  ASSERT_FALSE(changed.is_null());
  EXPECT_FALSE(changed.contains("unchanged"));
  EXPECT_GT(changed["list_version"].get<std::uint64_t>(), version);
  EXPECT_EQ(changed["sessions"][0]["title"], "Changed");
}

TEST_F(GwGateway, WorktreesAndDiffsRunRealGit) {
  auto gw = start();
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->result("worktree.choice", {{"workspace_path", demo()}})["git"], true);
  // The root holds a repository but is not one itself.
  EXPECT_EQ(gw->result("worktree.choice", {{"workspace_path", root().string()}})["git"], false);

  json made = gw->result("worktree.create", {{"workspace_path", demo()}, {"branch", "feature/x"}})["worktree"];
  const std::string path = made["path"];
  EXPECT_EQ(made["branch"], "feature/x");
  EXPECT_EQ(made["base_ref"], "main");
  EXPECT_EQ(made["status"], "clean");
  EXPECT_TRUE(fs::exists(fs::path(path) / "README.md"));
  // A name that git would read as an option never reaches it.
  EXPECT_EQ(gw->error_code("worktree.create", {{"workspace_path", demo()}, {"branch", "--force"}}), -32602);
  EXPECT_EQ(gw->error_code("worktree.diff", {{"worktree_path", path}, {"base_ref", "--output=/tmp/x"}}), -32602);

  // One change is left unstaged and the other is staged, so the diff has to cover both against
  // `main`. The capital R sorts before the small n, which gives the order checked below.
  std::ofstream(fs::path(path) / "README.md") << "demo\nchanged\n";
  std::ofstream(fs::path(path) / "new.txt") << "new\n";
  ASSERT_TRUE(run({"git", "-C", path, "add", "new.txt"}));
  json files = gw->result("worktree.diff", {{"worktree_path", path}, {"base_ref", "main"}})["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], "README.md");
  EXPECT_EQ(files[0]["status"], "M");
  EXPECT_NE(files[0]["unified"].get<std::string>().find("+changed"), std::string::npos);
  EXPECT_EQ(files[1]["path"], "new.txt");
  EXPECT_EQ(files[1]["status"], "A");

  // Merging takes commits only: uncommitted work is no merge, and says so.
  const json merge{{"workspace_path", demo()}, {"branch", "feature/x"}, {"base_ref", "main"}};
  // Uses `call()` because an error is expected here; `result()` would report it as a failure.
  json refused = gw->call("worktree.merge", merge);
  EXPECT_EQ(refused["error"]["message"],
            "nothing to merge: feature/x has no commits that main lacks; its worktree's changes are not committed yet")
      << refused.dump();

  json listed = gw->result("worktree.list", {{"workspace_path", demo()}})["worktrees"];
  // Only the added worktree is listed, not the repository's own folder.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "dirty");
  EXPECT_EQ(gw->result("worktree.unattached", {{"workspace_path", demo()}})["worktrees"].size(), 1u);

  // Committed, the work reaches main in the merge the answer names.
  ASSERT_TRUE(run({"git", "-C", path, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "add new"}));
  // Only `new.txt` was committed; the change to `README.md` is still open in the worktree. That is
  // why a second merge gets the old refusal again, and why removing the worktree without `force`
  // is refused.
  json merged = gw->result("worktree.merge", merge)["outcome"];
  EXPECT_EQ(merged["type"], "merged");
  auto head = ChildProcess::start(ChildOptions{.argv = {"git", "-C", demo(), "rev-parse", "main"}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(head.ok());
  // Asks git itself what `main` points to, so the answer is not checked against the gw's own word.
  // If git prints nothing, the empty string cannot match the commit.
  EXPECT_EQ((*head)->read_line(GwClient::wait_limit).value_or(""), merged["commit"]);
  // The merge brings the user's folder up to date as well, not just the branch.
  EXPECT_TRUE(fs::exists(root() / "demo" / "new.txt"));
  EXPECT_EQ(gw->call("worktree.merge", merge)["error"]["message"], "nothing to merge: feature/x has no commits that main lacks; its worktree's changes are not committed yet");

  EXPECT_NE(gw->error_code("worktree.remove", {{"workspace_path", demo()}, {"path", path}, {"force", false}}), 0);
  EXPECT_EQ(gw->error_code("worktree.remove", {{"workspace_path", demo()}, {"path", path}, {"force", true}}), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(gw->result("worktree.list", {{"workspace_path", demo()}})["worktrees"].empty());

  // A chat's checkout is its folder on its branch.
  const std::string id = create_chat(*gw);
  json checkouts = gw->result("session.checkouts", {{"session_id", id}})["checkouts"];
  ASSERT_EQ(checkouts.size(), 1u);
  EXPECT_EQ(checkouts[0]["branch"], "main");
  EXPECT_EQ(checkouts[0]["landed"], "nothing");
  EXPECT_EQ(checkouts[0]["dirty"], false);
}

TEST_F(GwGateway, ChangesListEveryUncommittedFileAsTheDirtyFlagSeesIt) {
  auto gw = start();
  ASSERT_TRUE(gw);
  const std::string id = create_chat(*gw);
  const fs::path d = demo();
  // Asks anew at each call. The map is ordered by path, so the order of the gw's answer does not
  // matter, but a file too many or too few does.
  const auto listed = [&] {
    std::map<std::string, std::string> out;
    const json files = gw->result("review.diff", {{"session_id", id}})["files"];
    for (const auto& f : files) out[f["path"]] = f["status"];
    return out;
  };
  const auto dirty = [&] { return gw->result("session.checkouts", {{"session_id", id}})["checkouts"][0]["dirty"]; };
  // A clean start, so what the cases find is their own doing.
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(dirty(), false);

  // Each state alone: the listing names the file, and the checkout is dirty.
  struct Case {
    const char* name;
    // Run inside the loop, not when the table is built: each state is made only after the one
    // before has been cleared away.
    std::function<void()> make;
    std::map<std::string, std::string> files;
  };
  // The file in a new folder must be listed as `src/x.py`; git's short status would by default
  // name only the folder `src/`. An ASSERT inside a lambda leaves just that lambda, and the
  // comparison after it then fails on the missing state.
  const Case cases[] = {
      {"a new file", [&] { std::ofstream(d / "new.txt") << "new\n"; }, {{"new.txt", "A"}}},
      {"a new file in a new folder", [&] {
         fs::create_directories(d / "src");
         std::ofstream(d / "src" / "x.py") << "x\n";
       }, {{"src/x.py", "A"}}},
      {"a staged file", [&] {
         std::ofstream(d / "staged.txt") << "staged\n";
         ASSERT_TRUE(run({"git", "-C", d.string(), "add", "staged.txt"}));
       }, {{"staged.txt", "A"}}},
      {"a staged change", [&] {
         std::ofstream(d / "README.md") << "demo\nstaged\n";
         ASSERT_TRUE(run({"git", "-C", d.string(), "add", "README.md"}));
       }, {{"README.md", "M"}}},
      {"a deleted file", [&] { fs::remove(d / "README.md"); }, {{"README.md", "D"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(listed(), c.files);
    EXPECT_EQ(dirty(), true);
    // The hard reset brings back changed and deleted files and drops newly staged ones. Untracked
    // files survive it, so the clean follows, with `-d` for new folders such as `src`.
    ASSERT_TRUE(run({"git", "-C", d.string(), "reset", "-q", "--hard"}));
    ASSERT_TRUE(run({"git", "-C", d.string(), "clean", "-q", "-fd"}));
  }
  // Clean again, and an ignored file is neither listed nor dirty.
  std::ofstream(d / ".git" / "info" / "exclude") << "*.log\n";
  // The pattern was put in the repository's own `exclude` file, inside `.git`, because a new
  // `.gitignore` would itself show up as a change.
  std::ofstream(d / "build.log") << "noise\n";
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(dirty(), false);
}

TEST_F(GwGateway, AChatsTerminalOpensInTheChatsFolder) {
  auto gw = start();
  ASSERT_TRUE(gw);
  // A folder other than `demo` and the root, so the right answer cannot come from a default that
  // happens to match.
  fs::create_directories(root() / "other");
  json made = gw->result("session.create", {{"workspace_path", (root() / "other").string()}, {"agent_id", "echo"}});
  const std::string id = made["session"]["id"];
  // As the client asks for a chat's terminal: the chat, no folder.
  json attached = gw->result("pty.attach", {{"chat", id}, {"cols", 80}, {"rows", 24}, {"cwd", nullptr}});
  EXPECT_EQ(attached["chat"], id);
  const std::string command = "pwd\n";
  // A frame header of five bytes: kind 0, then the length with its highest byte first. "pwd" and
  // the line end make 4, so the bytes are 0, 0, 0, 0, 4. The braces make a string from single
  // characters, which keeps the zero bytes. The connection carries frames from here on, so
  // `call()` can no longer be used.
  std::string data_frame{'\0', '\0', '\0', '\0', static_cast<char>(command.size())};
  ASSERT_TRUE(gw->process().write(data_frame + command));
  // The terminal's output, read out of its frames (kind, 32-bit big-endian length, payload).
  const auto output_of = [](const std::string& stream) {
    std::string text;
    // Goes on only while a whole header is there, so a stream cut off inside one is read up to the
    // frame before.
    for (std::size_t at = 0; at + 5 <= stream.size();) {
      // Read as unsigned, because a byte of 0x80 or more could be negative as a plain `char` and
      // spoil the length.
      const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
      // For example the bytes 0, 0, 1, 4 give 256 + 4 = 260.
      const std::size_t n = (std::size_t{h[1]} << 24) | (h[2] << 16) | (h[3] << 8) | h[4];
      // Only frames of kind 0 are terminal output; others are stepped over. If the last payload
      // has not fully arrived, `substr` gives the part that is there and the loop then ends.
      if (h[0] == 0) text += stream.substr(at + 5, n);
      at += 5 + n;
    }
    return text;
  };
  // A terminal turns a line end into carriage return and line feed. With both included, the text
  // can match only as a whole line end and not inside a longer path.
  const std::string printed = fs::canonical(root() / "other").string() + "\r\n";
  std::string stream;
  while (output_of(stream).find(printed) == std::string::npos) {
    auto line = gw->process().read_line(GwClient::wait_limit);
    ASSERT_TRUE(line) << "the terminal printed: " << output_of(stream + gw->process().unread());
    // The frames are read with a line reader, which cuts at each line feed, even at one that is a
    // length byte of 10. Putting it back restores the bytes as they came, and the frames are read
    // again from the start each time, so a cut in the middle of one does no harm.
    stream += *line + "\n";
  }
}

TEST_F(GwGateway, FakeInstallerJobs) {
  write_scenario(data(), {{"workspace_root", root().string()}, {"vantrel", {{"step_ms", 1}}}});
  auto gw = start();
  ASSERT_TRUE(gw);
  // Fetches the status anew at each call, so each check sees the state at that moment. Without a
  // `mock` row it gives null, which equals none of the values expected below.
  auto mock_row = [&] {
    const json status = gw->result("vantrel.status");
    for (const auto& row : status["vantrels"]) {
      if (row["vantrel"] == "mock") return row;
    }
    return json();
  };
  // Polls a job list until the job leaves "running" (bounded by the wait of each call).
  auto settle = [&](const char* status_method, const json& job) {
    // Gives back the job once it has ended, well or badly, and the caller checks which. The job is
    // found by its id because the list may hold others. After 2000 rounds the result is null, and
    // the caller's check on the state fails.
    for (int i = 0; i < 2000; ++i) {
      const json jobs = gw->result(status_method);
      for (const auto& j : jobs["jobs"]) {
        if (j["id"] == job["id"] && j["state"] != "running") return j;
      }
    }
    return json();
  };
  EXPECT_EQ(mock_row()["installed"], false);
  EXPECT_EQ(gw->error_code("session.create", {{"workspace_path", demo()}, {"agent_id", "mock"}}), -32000);
  json job = gw->result("vantrel.install", {{"vantrel", "mock"}})["job"];
  // The install is answered at once with a running job; the work goes on behind it.
  EXPECT_EQ(job["state"], "running");
  json done = settle("vantrel.install_status", job);
  EXPECT_EQ(done["state"], "succeeded");
  // The same start time shows that the finished entry is the job that was started, not a new one.
  EXPECT_EQ(done["started_at_ms"], job["started_at_ms"]);
  EXPECT_FALSE(done["log_tail"].empty());
  EXPECT_EQ(mock_row()["installed"], true);
  // Installing does not sign in; that is a step of its own, checked below.
  EXPECT_EQ(mock_row()["auth"], "no");
  EXPECT_EQ(gw->result("vantrel.install", {{"vantrel", "mock"}})["already_installed"], true);

  json login = gw->result("vantrel.auth_login", {{"vantrel", "mock"}})["job"];
  EXPECT_EQ(settle("vantrel.auth_login_status", login)["state"], "succeeded");
  EXPECT_EQ(mock_row()["auth"], "yes");
  EXPECT_EQ(gw->result("agents.list")["agents"].size(), 2u);
  // The same request was refused before the install, so it is the installed and signed-in state
  // that lets it through.
  EXPECT_EQ(gw->error_code("session.create", {{"workspace_path", demo()}, {"agent_id", "mock"}}), 0);

  // A pasted key signs in but is kept nowhere.
  gw->result("vantrel.auth_clear", {{"vantrel", "mock"}});
  EXPECT_EQ(mock_row()["auth"], "no");
  gw->result("vantrel.auth_set", {{"vantrel", "mock"}, {"method", "api_key"}, {"secret", "sk-very-secret"}});
  EXPECT_EQ(mock_row()["auth"], "yes");

  json removal = gw->result("vantrel.uninstall", {{"vantrel", "mock"}})["job"];
  EXPECT_EQ(settle("vantrel.uninstall_status", removal)["state"], "succeeded");
  EXPECT_EQ(mock_row()["installed"], false);
  // The built-in echo agent cannot be removed.
  EXPECT_EQ(gw->error_code("vantrel.uninstall", {{"vantrel", "echo"}}), -32000);
  gw->process().close_stdin();
  // Only after the exit are the last saves done, so the search below sees all that the gw leaves
  // in its state.
  ASSERT_EQ(gw->process().wait_exit(GwClient::wait_limit), 0);
  // (received.jsonl, the test's own record of the wire, holds it by design.)
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(data()) / "state")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("sk-very-secret"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace palv::testkit
