// git-backed methods: the checkouts of a chat, worktrees, diffs and reviews.
#include "gw/git.hpp"

#include "gw/agent.hpp"
#include "gw/methods.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
using namespace std::chrono_literals;
// Given to each git process on its own, so a method that runs several can take longer in total.
constexpr auto git_limit = 60s;
// New files listed in a diff, one git call each: a listing is for reading, not a dump of a
// build tree.
constexpr std::size_t max_untracked_files = 200;

// Text without a newline comes back whole, as substr takes npos to mean the rest. Most uses strip
// the newline git puts behind a one-line answer.
std::string first_line(const std::string& text) {
  auto nl = text.find('\n');
  return text.substr(0, nl);
}

// Uses the first line of the output, or of the error text when there was no output, so the message
// stays one line long. With neither, the message is `what` alone.
Failure git_failure(const std::string& what, const ProcessResult& r) {
  std::string detail = first_line(r.output.empty() ? r.error : r.output);
  return failure(code_failed, what + (detail.empty() ? "" : ": " + detail));
}

// Follows symlinks, so a link to a folder counts. A failing stat counts as no folder.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A ref name git accepts and that cannot be read as an option.
void check_ref(const std::string& name, const char* what) {
  // Callers build ranges such as main..topic from these names, so a name with ".." in it would
  // change the range. feature/x passes; v1~2 does not, so revision expressions of that kind are
  // refused as well.
  if (name.empty() || name[0] == '-' || name.find("..") != std::string::npos ||
      name.find_first_of(" ~^:?*[\\\t\n") != std::string::npos) {
    throw invalid_params(std::string("`") + what + "` is not a usable branch or ref name");
  }
}

// Filled from git's worktree listing, or by hand in worktree_create, which leaves head empty.
struct WorktreeInfo {
  std::string path;
  std::string branch;  // "HEAD" when detached
  std::string head;
};

// In the porcelain format a "worktree" line opens an entry, and the HEAD and branch lines after it
// belong to the entry opened last. git lists the main checkout first; linked_worktrees and
// worktree_remove rely on that order.
awaitable<std::vector<WorktreeInfo>> worktrees_of(Gateway& gw, const std::string& repo) {
  ProcessResult r = co_await git(gw, repo, "worktree", "list", "--porcelain");
  if (r.exit_code != 0) throw git_failure("listing worktrees", r);
  std::vector<WorktreeInfo> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("worktree ", 0) == 0) {
      out.push_back(WorktreeInfo{line.substr(9), "HEAD", ""});
    } else if (!out.empty() && line.rfind("branch refs/heads/", 0) == 0) {
      // The prefix is 18 characters long, so "branch refs/heads/fix/a" gives "fix/a". A detached
      // worktree has no such line and keeps the "HEAD" it was created with.
      out.back().branch = line.substr(18);
    } else if (!out.empty() && line.rfind("HEAD ", 0) == 0) {
      out.back().head = line.substr(5);
    }
  }
  co_return out;
}

// What a checkout's uncommitted work is measured against: HEAD, or the empty tree before the
// first commit.
awaitable<std::string> head_or_empty_tree(Gateway& gw, const std::string& dir) {
  ProcessResult head = co_await git(gw, dir, "rev-parse", "--verify", "--quiet", "HEAD");
  if (head.exit_code == 0) co_return std::string("HEAD");
  // Hashing empty input as a tree yields the empty tree's id in the hash format the repository
  // uses, which a fixed string could not do.
  ProcessResult empty = co_await git(gw, dir, "hash-object", "-t", "tree", "/dev/null");
  co_return first_line(empty.output);
}

// Files git does not track yet (ignored ones left out), as paths relative to `dir`.
awaitable<std::vector<std::string>> untracked_files(Gateway& gw, const std::string& dir) {
  // With -z names end in NUL and are not quoted, so spaces, newlines and non-ASCII characters in
  // them arrive unchanged.
  ProcessResult r = co_await git(gw, dir, "ls-files", "-z", "--others", "--exclude-standard");
  std::vector<std::string> out;
  if (r.exit_code != 0) co_return out;
  std::size_t at = 0;
  while (at < r.output.size() && out.size() < max_untracked_files) {
    // For "a", NUL, "bc", NUL the ends are found at 1 and 4, giving "a" and "bc", and the loop
    // stops at 5. A last name without its NUL runs to the end of the output.
    std::size_t end = r.output.find('\0', at);
    if (end == std::string::npos) end = r.output.size();
    if (end > at) out.push_back(r.output.substr(at, end - at));
    at = end + 1;
  }
  co_return out;
}

// Dirty means what the change listing shows with no base: tracked files that differ from HEAD
// (staged or not) and new files.
awaitable<bool> is_dirty(Gateway& gw, const std::string& dir) {
  const std::string head = co_await head_or_empty_tree(gw, dir);
  if (head.empty()) co_return false;
  // With --quiet, git diff exits 0 for no difference and 1 for some. Another code is a failure,
  // which is reported as not dirty. The closing "--" makes git read the argument before it as a
  // revision and not as a file name.
  ProcessResult tracked = co_await git(gw, dir, "diff", "--quiet", "--no-ext-diff", head, "--");
  if (tracked.exit_code == 1) co_return true;
  if (tracked.exit_code != 0) co_return false;
  std::vector<std::string> added = co_await untracked_files(gw, dir);
  co_return !added.empty();
}

// Maps a worktree's path to the ref it was started from, inside the gateway-wide state. The object
// is created on first use. Code that changes it must call state_changed afterwards, or no save is
// scheduled for it.
json& base_refs(Gateway& gw) {
  json& refs = gw.state()["worktree_bases"];
  if (!refs.is_object()) refs = json::object();
  return refs;
}

awaitable<json> worktree_record(Gateway& gw, const WorktreeInfo& w) {
  json record{{"id", w.path}, {"path", w.path}, {"branch", w.branch}};
  record["base_ref"] = base_refs(gw).value(w.path, json());
  // git goes on listing a worktree whose folder was deleted until it is pruned, so the folder is
  // checked before git is run inside it.
  if (!is_dir(w.path)) {
    record["status"] = "missing";
  } else {
    bool dirty = co_await is_dirty(gw, w.path);
    record["status"] = dirty ? "dirty" : "clean";
  }
  co_return record;
}

// The linked worktrees (the main checkout is the workspace itself).
awaitable<json> linked_worktrees(Gateway& gw, const std::string& workspace,
                                 const std::function<bool(const WorktreeInfo&)>& keep) {
  // The parameters are references that are read again after suspensions. Callers keep the filter
  // in a named local and await the call directly, so it outlives this coroutine; a filter whose
  // lifetime ended sooner would dangle.
  std::vector<WorktreeInfo> all = co_await worktrees_of(gw, workspace);
  json out = json::array();
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (!keep(all[i])) continue;
    json record = co_await worktree_record(gw, all[i]);
    out.push_back(std::move(record));
  }
  co_return out;
}

// Splits `git diff` output into one entry per file.
json split_diff(const std::string& diff) {
  json files = json::array();
  std::size_t pos = 0;
  while (pos < diff.size()) {
    // Lines inside a hunk start with a space, a sign or a backslash, so this header at the start
    // of a line marks the next file. If the newline before it is at 99, the first chunk is bytes 0
    // to 99 and the next starts at 100.
    std::size_t next = diff.find("\ndiff --git ", pos);
    std::string chunk = diff.substr(pos, next == std::string::npos ? std::string::npos : next + 1 - pos);
    pos = next == std::string::npos ? diff.size() : next + 1;
    if (chunk.rfind("diff --git ", 0) != 0) continue;
    std::string status = "M";
    std::string path;
    std::istringstream lines(chunk);
    std::string line;
    // Stops at the first hunk. Below it, an added line whose text is "++ b/x" would show as "+++
    // b/x" and be taken for a header.
    while (std::getline(lines, line) && line.rfind("@@", 0) != 0) {
      if (line.rfind("new file mode", 0) == 0) status = "A";
      if (line.rfind("deleted file mode", 0) == 0) status = "D";
      if (line.rfind("rename to ", 0) == 0) {
        status = "R";
        path = line.substr(10);
      }
      if (line.rfind("+++ b/", 0) == 0) path = line.substr(6);
      // The "---" line comes before the "+++" line, which then overwrites the path. For a deleted
      // file the latter names /dev/null and does not match, so the name found here stays. A rename
      // has set its new path by now and keeps it.
      if (line.rfind("--- a/", 0) == 0 && path.empty()) path = line.substr(6);
    }
    // Empty files, binary files and pure mode changes have no "+++" line. Their name is taken from
    // the header: "diff --git a/x b/x" gives "x".
    if (path.empty()) {
      auto b = chunk.find(" b/");
      path = b == std::string::npos ? "" : first_line(chunk.substr(b + 3));
    }
    files.push_back(json{{"path", path}, {"status", status}, {"unified", chunk}});
  }
  return files;
}

// The checkout's changes against `base_ref` (HEAD when empty): tracked files as the working
// tree has them, staged or not, then the files git does not track yet, as added.
awaitable<json> diff_files(Gateway& gw, const std::string& dir, const std::string& base_ref) {
  if (!base_ref.empty()) check_ref(base_ref, "base_ref");
  std::string base = base_ref;
  if (base.empty()) base = co_await head_or_empty_tree(gw, dir);
  // -M makes git report a moved file as one rename, which split_diff marks "R", and not as a
  // deletion and an addition.
  std::vector<std::string> args{"diff", "--no-color", "--no-ext-diff", "-M", base, "--"};
  ProcessResult r = co_await git_args(gw, dir, args);
  if (r.exit_code != 0) throw git_failure("diffing " + dir, r);
  json files = split_diff(r.output);
  // Listed whatever the base is, since git diff against a commit leaves untracked files out.
  const std::vector<std::string> untracked = co_await untracked_files(gw, dir);
  for (const std::string& path : untracked) {
    // --no-index exits 1 when the files differ, as a new file always does.
    ProcessResult added = co_await git(gw, dir, "diff", "--no-color", "--no-ext-diff", "--no-index", "--",
                                       "/dev/null", path);
    if (added.exit_code > 1) throw git_failure("diffing " + path, added);
    for (json& file : split_diff(added.output)) files.push_back(std::move(file));
  }
  co_return files;
}

// One list holds the comments of all sessions; readers pick theirs by session_id. As with
// base_refs, state_changed must follow a change.
json& comments(Gateway& gw) {
  json& all = gw.state()["review_comments"];
  if (!all.is_array()) all = json::array();
  return all;
}

}  // namespace

namespace {

// Takes the options by value, so the coroutine frame owns them for as long as the process runs.
awaitable<ProcessResult> run_git(Gateway& gw, ProcessOptions options) {
  ProcessResult r = co_await run_process(gw.io(), std::move(options));
  co_return r;
}

}  // namespace

// A plain function, not a coroutine: dir and args are read before it returns, so temporaries
// passed for them need not live until the result is awaited.
awaitable<ProcessResult> git_args(Gateway& gw, const std::string& dir, const std::vector<std::string>& args) {
  // The output is parsed, so the pager and colours are turned off. -C makes git work in dir
  // without changing the folder of this process.
  std::vector<std::string> argv{"git", "--no-pager", "-c", "color.ui=false", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.argv = std::move(argv);
  options.limit = git_limit;
  return run_git(gw, std::move(options));
}

// On a detached HEAD symbolic-ref fails quietly and the result is empty. Unlike rev-parse it also
// names the branch of a repository that has no commit yet.
awaitable<std::optional<std::string>> current_branch(Gateway& gw, const std::string& dir) {
  ProcessResult r = co_await git(gw, dir, "symbolic-ref", "--quiet", "--short", "HEAD");
  if (r.exit_code != 0) co_return std::nullopt;
  std::string branch = first_line(r.output);
  if (branch.empty()) co_return std::nullopt;
  co_return branch;
}

awaitable<std::string> add_worktree(Gateway& gw, const std::string& workspace, const std::string& branch,
                                    const std::string& base_ref) {
  // Both names are checked before a folder is made or git is run.
  check_ref(branch, "branch");
  if (!base_ref.empty()) check_ref(base_ref, "base_ref");
  // Beside the repository, so that it is inside the workspace root and outside the checkout.
  std::string parent = workspace == gw.workspace_root() ? workspace + "/.worktrees"
                                                        : workspace + ".worktrees";
  // Slashes become dashes so that the worktree is one folder deep: branch fix/login of /w/app goes
  // to /w/app.worktrees/fix-login. The branch itself keeps its name.
  std::string leaf = branch;
  std::replace(leaf.begin(), leaf.end(), '/', '-');
  std::string path = parent + "/" + leaf;
  make_dirs(parent);
  // -b creates the branch, so git fails when it already exists. Without a base_ref the new branch
  // starts at the workspace's HEAD.
  std::vector<std::string> args{"worktree", "add", "-b", branch, path};
  if (!base_ref.empty()) args.push_back(base_ref);
  ProcessResult r = co_await git_args(gw, workspace, args);
  if (r.exit_code != 0) throw git_failure("creating the worktree", r);
  std::optional<std::string> base = co_await current_branch(gw, workspace);
  // Recorded after git has succeeded, so a failed call leaves no entry. Without a given base, the
  // workspace's branch is noted, or "HEAD" when it is detached.
  base_refs(gw)[path] = base_ref.empty() ? base.value_or("HEAD") : base_ref;
  gw.state_changed();
  co_return path;
}

namespace git_methods {

awaitable<json> checkouts(Call& call) {
  Gateway& gw = call.gw;
  Session& session = gw.require(text_member(call.params, "session_id"));
  const std::string dir = chat_folder(session);
  const std::string base = text_member(session.record, "base_ref");
  // One call answers two questions; the lines are read in this order further down, first the top
  // folder and then the common git folder.
  ProcessResult root = co_await git(gw, dir, "rev-parse", "--show-toplevel", "--git-common-dir");
  // A chat in a folder without a repository is a normal case and gets an empty list, not an error.
  if (root.exit_code != 0) co_return json{{"checkouts", json::array()}};
  std::optional<std::string> branch = co_await current_branch(gw, dir);
  ProcessResult head = co_await git(gw, dir, "rev-parse", "HEAD");
  bool dirty = co_await is_dirty(gw, dir);
  std::uint64_t ahead = 0;
  std::string landed = "nothing";
  if (!base.empty() && branch && *branch != base) {
    const std::string range = base + "..HEAD";
    ProcessResult count = co_await git(gw, dir, "rev-list", "--count", range);
    // The leading "0" keeps std::stoull from throwing on empty output. "3" becomes "03", which is
    // still read as 3 in base ten.
    if (count.exit_code == 0) ahead = std::stoull("0" + first_line(count.output));
    // Commits past the base mean "open". With none, the branch counts as merged when HEAD is an
    // ancestor of the base and the two differ, so the base has moved beyond it. A fresh branch on
    // the same commit as its base stays "nothing".
    if (ahead > 0) {
      landed = "open";
    } else {
      ProcessResult merged = co_await git(gw, dir, "merge-base", "--is-ancestor", "HEAD", base);
      ProcessResult same = co_await git(gw, dir, "rev-parse", base);
      if (merged.exit_code == 0 && first_line(same.output) != first_line(head.output)) landed = "merged";
    }
  }
  std::istringstream lines(root.output);
  std::string top, common;
  std::getline(lines, top);
  std::getline(lines, common);
  // For is_worktree, the top of the main checkout prints .git or its own path plus /.git as the
  // common folder. A linked worktree prints the main repository's, for example /w/app/.git while
  // its top is /w/app.worktrees/x, and that matches neither form.
  json checkout{{"checkout", dir},
                {"branch", branch ? json(*branch) : json()},
                {"head", first_line(head.output)},
                {"base_ref", base.empty() ? json() : json(base)},
                {"landed", landed},
                {"ahead", ahead},
                {"is_worktree", common.find("/.git/worktrees") != std::string::npos || common.find("/worktrees/") != std::string::npos ||
                                    (common != ".git" && common != top + "/.git")},
                {"dirty", dirty},
                {"repo_root", top},
                {"last_touched_ms", session.record.value("last_activity_ms", session.record.value("created_at_ms", 0ull))}};
  co_return json{{"checkouts", json::array({checkout})}};
}

awaitable<json> worktree_list(Call& call) {
  const std::string workspace = resolve_in_root(call.gw, text_member(call.params, "workspace_path"));
  const std::function<bool(const WorktreeInfo&)> all = [](const WorktreeInfo&) { return true; };
  json list = co_await linked_worktrees(call.gw, workspace, all);
  co_return json{{"worktrees", list}};
}

awaitable<json> worktree_create(Call& call) {
  const std::string workspace = resolve_in_root(call.gw, text_member(call.params, "workspace_path"));
  const std::string branch = text_member(call.params, "branch");
  const std::string base = text_member(call.params, "base_ref");
  std::string path = co_await add_worktree(call.gw, workspace, branch, base);
  // The head is left empty because worktree_record does not read it.
  WorktreeInfo info{path, branch, ""};
  json record = co_await worktree_record(call.gw, info);
  co_return json{{"worktree", record}};
}

awaitable<json> worktree_remove(Call& call) {
  const std::string workspace = resolve_in_root(call.gw, text_member(call.params, "workspace_path"));
  const std::string path = text_member(call.params, "path");
  std::vector<WorktreeInfo> all = co_await worktrees_of(call.gw, workspace);
  // Skips the first entry, so the main checkout cannot be named for removal; the test for an empty
  // list keeps the iterator from passing the end. The path must equal git's spelling, as it is not
  // resolved: the folder may be gone already.
  bool known = std::any_of(all.begin() + (all.empty() ? 0 : 1), all.end(),
                           [&](const WorktreeInfo& w) { return w.path == path; });
  if (!known) throw failure(code_not_found, "not a worktree of " + workspace + ": " + path);
  std::vector<std::string> args{"worktree", "remove"};
  // Without --force git refuses to remove a worktree that has modified or untracked files.
  if (call.params.value("force", false)) args.push_back("--force");
  args.push_back(path);
  ProcessResult r = co_await git_args(call.gw, workspace, args);
  if (r.exit_code != 0) throw git_failure("removing the worktree", r);
  // Dropped so that a later worktree at the same path does not inherit this base. The branch is
  // not deleted.
  base_refs(call.gw).erase(path);
  call.gw.state_changed();
  co_return json();
}

awaitable<json> worktree_diff(Call& call) {
  const std::string dir = resolve_in_root(call.gw, text_member(call.params, "worktree_path"));
  const std::string base = text_member(call.params, "base_ref");
  json files = co_await diff_files(call.gw, dir, base);
  co_return json{{"files", files}};
}

awaitable<json> worktree_choice(Call& call) {
  const std::string workspace = resolve_in_root(call.gw, text_member(call.params, "workspace_path"));
  ProcessResult r = co_await git(call.gw, workspace, "rev-parse", "--is-inside-work-tree");
  const bool repo = r.exit_code == 0;
  // The mode is "folder" whether or not the workspace is a git checkout.
  co_return json{{"git", repo}, {"mode", "folder"}};
}

awaitable<json> worktree_merge(Call& call) {
  Gateway& gw = call.gw;
  const std::string workspace = resolve_in_root(gw, text_member(call.params, "workspace_path"));
  const std::string branch = text_member(call.params, "branch");
  const std::string base = text_member(call.params, "base_ref");
  check_ref(branch, "branch");
  // There is no test for empty here, unlike in add_worktree, so a merge must name its base.
  check_ref(base, "base_ref");
  std::optional<std::string> current = co_await current_branch(gw, workspace);
  // An empty optional equals no string, so a detached HEAD is refused here too.
  if (current != base) {
    throw failure(code_failed, "the workspace has " + current.value_or("no branch") + " checked out, not " + base);
  }
  // Only commits are merged: a branch with none past its base has nothing to merge, whatever
  // its worktree holds uncommitted ("Already up to date" is no merge).
  ProcessResult ahead = co_await git(gw, workspace, "rev-list", "--count", base + ".." + branch);
  if (ahead.exit_code != 0) throw git_failure("comparing " + branch + " with " + base, ahead);
  if (first_line(ahead.output) == "0") {
    bool dirty = false;
    for (const auto& w : co_await worktrees_of(gw, workspace)) {
      if (w.branch == branch) dirty = dirty || co_await is_dirty(gw, w.path);
    }
    throw failure(code_failed, "nothing to merge: " + branch + " has no commits that " + base + " lacks" +
                                   (dirty ? "; its worktree's changes are not committed yet" : ""));
  }
  // --no-ff makes a merge commit even where the base could just move forward, and --no-edit takes
  // the default message, as no one is there to use an editor.
  ProcessResult merged = co_await git(gw, workspace, "merge", "--no-edit", "--no-ff", branch);
  if (merged.exit_code != 0) {
    // The conflicted files must be read before the abort, which clears the unmerged entries this
    // command lists.
    ProcessResult conflicts = co_await git(gw, workspace, "diff", "--name-only", "--diff-filter=U");
    json files = json::array();
    std::istringstream lines(conflicts.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) files.push_back(line);
    }
    co_await git(gw, workspace, "merge", "--abort");
    // A merge that failed without conflicted files, for example because local changes were in its
    // way, is an error. Conflicts are an ordinary reply with the outcome "conflicts".
    if (files.empty()) throw git_failure("merging " + branch, merged);
    co_return json{{"outcome", {{"type", "conflicts"}, {"files", files}}}};
  }
  ProcessResult head = co_await git(gw, workspace, "rev-parse", "HEAD");
  co_return json{{"outcome", {{"type", "merged"}, {"commit", first_line(head.output)}}}};
}

awaitable<json> worktree_unattached(Call& call) {
  Gateway& gw = call.gw;
  const std::string workspace = resolve_in_root(gw, text_member(call.params, "workspace_path"));
  // The folders are copied before the first suspension, because sessions can come and go while git
  // runs. Sessions that are not listed count as well.
  std::vector<std::string> used;
  for (auto& [id, s] : gw.sessions()) used.push_back(chat_folder(s));
  const std::function<bool(const WorktreeInfo&)> unused = [&](const WorktreeInfo& w) {
    return std::find(used.begin(), used.end(), w.path) == used.end();
  };
  json list = co_await linked_worktrees(gw, workspace, unused);
  co_return json{{"worktrees", list}};
}

awaitable<json> worktree_hidden(Call& call) {
  Gateway& gw = call.gw;
  const std::string workspace = resolve_in_root(gw, text_member(call.params, "workspace_path"));
  // One hidden chat is enough to list a worktree, even if a visible chat works in the same folder.
  std::vector<std::string> hidden;
  for (auto& [id, s] : gw.sessions()) {
    if (s.record.contains("hidden_at")) hidden.push_back(chat_folder(s));
  }
  const std::function<bool(const WorktreeInfo&)> of_hidden = [&](const WorktreeInfo& w) {
    return std::find(hidden.begin(), hidden.end(), w.path) != hidden.end();
  };
  json list = co_await linked_worktrees(gw, workspace, of_hidden);
  co_return json{{"worktrees", list}};
}

awaitable<json> review_queue(Call& call) {
  json out = json::array();
  for (auto& [id, s] : call.gw.sessions()) {
    // Sessions without a recorded change are left out, but reviewed ones are not: the caller gets
    // both seqs and compares them. reviewed_seq is missing when none has been recorded.
    if (!s.listed || !s.record.contains("change_seq")) continue;
    json entry{{"session_id", id}, {"change_seq", s.record["change_seq"]},
               {"changed_at_ms", s.record.value("changed_at_ms", 0ull)}};
    if (s.record.contains("reviewed_seq")) entry["reviewed_seq"] = s.record["reviewed_seq"];
    out.push_back(entry);
  }
  co_return json{{"sessions", out}};
}

awaitable<json> review_diff(Call& call) {
  Session& s = call.gw.require(text_member(call.params, "session_id"));
  std::string dir = text_member(call.params, "worktree_path");
  dir = resolve_in_root(call.gw, dir.empty() ? chat_folder(s) : dir);
  std::string base = text_member(call.params, "base_ref");
  if (base.empty()) base = text_member(s.record, "base_ref");
  // A base equal to the chat's own branch is dropped, so diff_files measures against HEAD. That
  // also works before the first commit, when the branch name does not resolve yet.
  if (base == text_member(s.record, "branch")) base.clear();
  json files = co_await diff_files(call.gw, dir, base);
  co_return json{{"files", files}, {"reviewed_seq", s.record.value("change_seq", json(s.last_seq))}};
}

awaitable<json> review_comment_add(Call& call) {
  Gateway& gw = call.gw;
  const std::string session_id = text_member(call.params, "session_id");
  // Called for its exception alone, so that no comment is stored for an unknown session.
  gw.require(session_id);
  json comment{{"id", gw.new_id("c")}, {"session_id", session_id}, {"created_at_ms", now_ms()}};
  // Members the caller left out are stored as null, so a stored comment has each of these keys.
  // review_text depends on that when it looks up "path" in a const object.
  for (const char* member : {"checkout", "path", "line_start", "line_end", "side", "excerpt", "body"}) {
    comment[member] = call.params.value(member, json());
  }
  comments(gw).push_back(comment);
  gw.state_changed();
  co_return json{{"comment", comment}};
}

awaitable<json> review_comment_list(Call& call) {
  const std::string session_id = text_member(call.params, "session_id");
  json out = json::array();
  for (const auto& c : comments(call.gw)) {
    if (c.value("session_id", "") == session_id) out.push_back(c);
  }
  co_return json{{"comments", out}};
}

awaitable<json> review_comment_delete(Call& call) {
  const std::string id = text_member(call.params, "comment_id");
  json& all = comments(call.gw);
  // The size before and after tells whether the id was found; an unchanged list means no such
  // comment.
  auto before = all.size();
  all.erase(std::remove_if(all.begin(), all.end(), [&](const json& c) { return c.value("id", "") == id; }),
            all.end());
  if (all.size() == before) throw failure(code_not_found, "no such comment: " + id);
  call.gw.state_changed();
  co_return json();
}

// The review's comments as one prompt text.
std::string review_text(Gateway& gw, const std::string& session_id) {
  // A comment on a.cpp with body "rename this" adds the line "- a.cpp: rename this"; one whose
  // path is null adds just its body.
  std::string text = "Review notes:";
  for (const auto& c : comments(gw)) {
    if (c.value("session_id", "") != session_id) continue;
    text += "\n- ";
    if (c["path"].is_string()) text += c["path"].get<std::string>() + ": ";
    text += c.value("body", "");
  }
  return text;
}

awaitable<json> review_send(Call& call) {
  Gateway& gw = call.gw;
  const std::string id = text_member(call.params, "session_id");
  Session& s = gw.require(id);
  const std::string text = review_text(gw, id);
  // A retried send (same delivery id) is not delivered twice.
  const std::string delivery = text_member(call.params, "delivery_id");
  json& sent = gw.state()["review_deliveries"];
  if (!sent.is_object()) sent = json::object();
  // A retry gets the answer stored for the first send. There is no suspension between this test
  // and the entry made below, so two requests with one id cannot both get through.
  if (!delivery.empty() && sent.contains(delivery)) co_return json{{"steered", sent[delivery]}};
  bool steered = false;
  // A running turn takes the text as a steer, and cancelling its wake timer ends the wait it may
  // be in. Otherwise the text starts a turn of its own.
  if (s.turn) {
    s.turn->steers.push_back(text);
    s.turn->wake.cancel();
    steered = true;
  } else {
    start_turn(gw, id, json::array({{{"type", "text"}, {"text", text}}}));
  }
  if (call.params.contains("reviewed_seq")) s.record["reviewed_seq"] = call.params["reviewed_seq"];
  // Entered after the send, so an exception on the way leaves the delivery id free for another
  // try.
  if (!delivery.empty()) sent[delivery] = steered;
  gw.touch(id);
  gw.state_changed();
  co_return json{{"steered", steered}};
}

awaitable<json> review_dispatch(Call& call) {
  Gateway& gw = call.gw;
  const std::string id = text_member(call.params, "session_id");
  Session& origin = gw.require(id);
  if (text_member(call.params, "agent_id") != "echo") {
    throw failure(code_failed, "no such agent on this machine: " + text_member(call.params, "agent_id"));
  }
  // The reviewer works in the same folder as the original chat and so sees its uncommitted
  // changes. review_of is the link that review_list and review_forward follow back.
  json record{{"workspace_path", origin.record["workspace_path"]},
              {"cwd", chat_folder(origin)},
              {"agent_id", "echo"},
              {"approval_mode", "ask"},
              {"model", "echo-1"},
              {"model_label", "Echo"},
              {"title", "Review of " + origin.record.value("title", std::string("a chat"))},
              {"review_of", id},
              {"parent", {{"session_id", id}, {"title", origin.record.value("title", "")}}}};
  Session& reviewer = gw.create_session(std::move(record));
  // create_session chooses the id, so it is read back from the record.
  const std::string reviewer_id = text_member(reviewer.record, "id");
  start_turn(gw, reviewer_id,
             json::array({{{"type", "text"}, {"text", "Reviewed the changes; no findings."}}}));
  co_return json{{"session_id", reviewer_id}};
}

awaitable<json> review_list(Call& call) {
  Gateway& gw = call.gw;
  const std::string id = text_member(call.params, "session_id");
  Session& s = gw.require(id);
  // Shared by both directions: the reviews of this chat, and the chat this one reviews. A chat
  // counts as archived when its record has hidden_at.
  auto entry = [&](const std::string& sid, const Session& r) {
    return json{{"session_id", sid}, {"title", r.record.value("title", "")},
                {"state", r.record.value("state", "idle")}, {"archived", r.record.contains("hidden_at")},
                {"has_findings", false}};
  };
  json reviews = json::array();
  for (auto& [rid, r] : gw.sessions()) {
    if (r.record.value("review_of", "") == id) reviews.push_back(entry(rid, r));
  }
  json reply{{"reviews", reviews}};
  // Present when this chat is itself a review and its original still exists; the member is left
  // out otherwise.
  if (Session* origin = gw.find(text_member(s.record, "review_of")); origin != nullptr) {
    reply["origin"] = entry(text_member(s.record, "review_of"), *origin);
  }
  co_return reply;
}

awaitable<json> review_forward(Call& call) {
  Gateway& gw = call.gw;
  const std::string id = text_member(call.params, "session_id");
  Session& s = gw.require(id);
  const std::string origin = text_member(s.record, "review_of");
  // A chat that reviews nothing and a review whose original was erased get the same error.
  if (origin.empty() || gw.find(origin) == nullptr) throw failure(code_failed, "this chat is not a review");
  start_turn(gw, origin, json::array({{{"type", "text"}, {"text", "Findings from the review: none."}}}));
  co_return json{{"origin_session_id", origin}};
}

}  // namespace git_methods

}  // namespace palv::testkit::gw
