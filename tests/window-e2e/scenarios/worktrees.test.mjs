// The worktrees screen in the real window, against this machine's stand-in gw and real git: a
// project's worktree made on the machine is listed with its branch, and a remove asks once more
// and then takes it off the list and off the disk; Merge to base merges what a branch committed
// and refuses, with the reason, a branch whose work is only uncommitted.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startClient, By, until } from "../harness.mjs";

let client;
let repo;
let tree;
before(async () => {
  client = await startClient("worktrees");
});
after(async () => {
  await client?.stop();
});

// The stand-in gw's answer to a method, or the test fails with its error.
async function gwRequest(method, params) {
  const r = await client.invoke("gw_request", { hostId: "local", method, params });
  assert.equal(r.ok, true, `${method} failed: ${JSON.stringify(r.error)}`);
  return r.value;
}

// A repository with one commit in the home folder the machine's gw serves.
function makeRepo() {
  const dir = path.join(client.root, "wsl", "default", "home", "demo");
  fs.mkdirSync(dir, { recursive: true });
  const git = (...args) => execFileSync("git", ["-c", "user.email=window@test", "-c", "user.name=Window", ...args], { cwd: dir, stdio: "pipe" });
  git("init", "-q", "-b", "main");
  fs.writeFileSync(path.join(dir, "notes.txt"), "one\n");
  git("add", "notes.txt");
  git("commit", "-q", "-m", "first");
  return fs.realpathSync(dir);
}

const row = () => By.css(`[data-screen='worktrees'] [data-worktree='${tree}']`);

test("a worktree made on the machine is listed on the worktrees screen", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  repo = makeRepo();
  await gwRequest("session.create", { workspace_path: repo, agent_id: "echo", approval_mode: "auto", title: "Demo work" });
  const made = await gwRequest("worktree.create", { workspace_path: repo, branch: "feat/window" });
  tree = made.worktree.path;
  assert.ok(fs.existsSync(tree), "the gw made the worktree on disk");
  await client.openView({ kind: "utility", which: "worktrees", hostId: "local", deepLink: { hostId: "local", repoPath: repo } });
  await client.seen("the listed worktree", async () => {
    const [listed] = await client.driver.findElements(row());
    return listed !== undefined && (await listed.getText()).includes("feat/window");
  }, 60_000);
  await client.waitForText("1 worktree", 20_000);
  await client.screenshot("listed");
});

test("a remove asks once more, then the worktree leaves the list and the disk", async () => {
  const listed = await client.driver.findElement(row());
  await listed.findElement(By.xpath(".//button[normalize-space(.)='Remove']")).click();
  const confirm = await client.driver.wait(until.elementLocated(By.xpath(`//*[@data-worktree='${tree}']//button[normalize-space(.)='Confirm remove']`)), 10_000);
  assert.ok(fs.existsSync(tree), "the first press removes nothing");
  await confirm.click();
  await client.seen("the removed worktree gone", async () => (await client.driver.findElements(row())).length === 0, 30_000);
  assert.equal(fs.existsSync(tree), false, "the worktree's folder is gone");
  const left = await gwRequest("worktree.list", { workspace_path: repo });
  assert.deepEqual(left.worktrees.map((w) => w.path).filter((p) => p === tree), []);
});

test("Merge to base merges commits only: uncommitted work is refused with the reason, committed work reaches main", async () => {
  // A merge commit needs an identity, as on any machine: the sandbox user's own.
  fs.writeFileSync(path.join(client.root, "wsl", "default", "home", ".gitconfig"), "[user]\n\tname = Window\n\temail = window@test\n");
  const made = await gwRequest("worktree.create", { workspace_path: repo, branch: "feat/merge" });
  const merging = made.worktree.path;
  fs.writeFileSync(path.join(merging, "later.txt"), "not committed\n");
  await client.openView({
    kind: "utility", which: "worktrees", hostId: "local",
    deepLink: { hostId: "local", repoPath: repo, branch: "feat/merge", worktreePath: merging },
  });
  // The button is drawn before the worktree is known, disabled until then.
  const merge = async () => {
    const button = await client.seen("Merge to base offered", until.elementLocated(By.xpath("//button[normalize-space(.)='Merge to base']")), 60_000);
    await client.driver.wait(until.elementIsEnabled(button), 30_000);
    await button.click();
  };
  await merge();
  await client.waitForText("Merge failed: nothing to merge: feat/merge has no commits that main lacks; its worktree's changes are not committed yet", 30_000);
  await client.screenshot("merge-refused");
  const git = (...args) => execFileSync("git", ["-c", "user.email=window@test", "-c", "user.name=Window", ...args], { cwd: merging, stdio: "pipe" });
  git("add", "later.txt");
  git("commit", "-q", "-m", "later");
  await merge();
  const shown = await client.waitForText("Merged into main — commit", 30_000);
  const head = execFileSync("git", ["rev-parse", "main"], { cwd: repo, encoding: "utf8" }).trim();
  assert.ok(shown.includes(`Merged into main — commit ${head.slice(0, 12)}.`), shown);
  assert.ok(fs.existsSync(path.join(repo, "later.txt")), "the merge reached main's checkout");
  await client.screenshot("merged");
});
