import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, Rejection, type FakeBridge } from "../../testkit/fakeBridge";
import type * as JobsModule from "./jobs";

let bridge: FakeBridge;
type Jobs = typeof JobsModule;
let jobs: Jobs;
let finished: string[];

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers({ now: 10_000, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  bridge = installFakeBridge({ hosts: ["local"] });
  jobs = await import("./jobs");
  finished = [];
  jobs.onJobsFinished((h) => finished.push(h));
});
afterEach(() => vi.useRealTimers());

const record = (kind: "install" | "uninstall" | "login", agent: string) => jobs.jobRecord("local", kind, agent);
const job = (vantrel: string, state: string, started_at_ms = 1) => ({ vantrel, state, started_at_ms });
/** Lets the bridge's answers arrive (their promise chains run without timers). */
const settle = () => vi.advanceTimersByTimeAsync(0);

describe("agent runtime jobs", () => {
  it("drops the record at once for an agent that is already installed, and says the machine's jobs finished", async () => {
    bridge.gateway.on("local", "vantrel.install", () => ({ job: null, already_installed: true }));
    await jobs.jobActions.install("local", "echo");
    expect([record("install", "echo"), finished]).toEqual([undefined, ["local"]]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("polls two installs of one machine with one timer that stops when both finish; done shows for 6 s", async () => {
    const reported = { codex: job("codex", "running"), amp: job("amp", "running") };
    bridge.gateway.on("local", "vantrel.install", (p) => ({ job: reported[p.vantrel as "codex" | "amp"] }));
    bridge.gateway.on("local", "vantrel.install_status", () => ({ jobs: Object.values(reported) }));
    await jobs.jobActions.install("local", "codex");
    await jobs.jobActions.install("local", "amp");
    await settle();
    expect(vi.getTimerCount()).toBe(1);
    reported.codex = job("codex", "succeeded");
    await vi.advanceTimersByTimeAsync(2000);
    expect([record("install", "codex")?.phase, record("install", "amp")?.phase, finished]).toEqual(["done", "running", ["local"]]);
    reported.amp = job("amp", "failed");
    await vi.advanceTimersByTimeAsync(2000);
    expect(record("install", "amp")).toMatchObject({ phase: "failed", message: "install failed" });
    // Only the done record's removal is left.
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(6000);
    expect(record("install", "codex")).toBeUndefined();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("removes a sign-in that succeeded, and fails a job the gateway no longer knows", async () => {
    let logins = [job("claude", "running")];
    bridge.gateway.on("local", "vantrel.auth_login", () => ({ job: job("claude", "running") }));
    bridge.gateway.on("local", "vantrel.auth_login_status", () => ({ jobs: logins }));
    bridge.gateway.on("local", "vantrel.install", () => ({ job: job("codex", "running") }));
    bridge.gateway.on("local", "vantrel.install_status", () => ({ jobs: [] }));
    await jobs.jobActions.signIn("local", "claude");
    await jobs.jobActions.install("local", "codex");
    logins = [job("claude", "succeeded")];
    await vi.advanceTimersByTimeAsync(2000);
    expect(record("login", "claude")).toBeUndefined();
    expect(record("install", "codex")).toMatchObject({ phase: "failed", job: null, message: "the job is no longer running on the host (the gateway may have restarted) — retry" });
    expect(vi.getTimerCount()).toBe(0);
  });

  it("applies a poll only to the job it was taken for", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.gateway.on("local", "vantrel.install", () => ({ job: job("codex", "running", 1) }));
    bridge.gateway.on("local", "vantrel.install_status", () => new Promise((r) => (answer = r)));
    await jobs.jobActions.install("local", "codex");
    await vi.advanceTimersByTimeAsync(2000);
    // Polls of one machine never overlap.
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.gateway.requests("vantrel.install_status")).toHaveLength(1);
    // A new install starts while the first poll is out; the old job's failure must not land on it.
    bridge.gateway.on("local", "vantrel.install", () => ({ job: job("codex", "running", 2) }));
    await jobs.jobActions.install("local", "codex");
    answer({ jobs: [job("codex", "failed", 1)] });
    await settle();
    expect(record("install", "codex")).toMatchObject({ phase: "running", job: { started_at_ms: 2 } });
  });

  it("explains an uninstall the gateway does not know, and clears the other kind's record", async () => {
    bridge.gateway.on("local", "vantrel.install", () => ({ job: job("codex", "failed") }));
    await jobs.jobActions.install("local", "codex");
    expect(record("install", "codex")).toMatchObject({ phase: "failed", message: "install failed" });
    bridge.gateway.on("local", "vantrel.uninstall", () => {
      throw new Rejection({ type: "rpc", code: -32601, message: "method not found" });
    });
    await jobs.jobActions.uninstall("local", "codex");
    expect(record("install", "codex")).toBeUndefined();
    expect(record("uninstall", "codex")).toMatchObject({
      phase: "failed",
      message: "This machine's gateway can't uninstall agents yet. Update or restart it, then uninstall again.",
    });
  });

  it("adopts jobs still running on the gateway, but not over an active record", async () => {
    bridge.gateway.on("local", "vantrel.install", () => ({ job: job("amp", "running", 9) }));
    await jobs.jobActions.install("local", "amp");
    bridge.gateway.on("local", "vantrel.install_status", () => ({ jobs: [job("codex", "running", 3), job("amp", "running", 4), job("old", "succeeded")] }));
    bridge.gateway.on("local", "vantrel.uninstall_status", () => {
      throw new Rejection({ type: "rpc", code: -32601, message: "method not found" });
    });
    bridge.gateway.on("local", "vantrel.auth_login_status", () => ({ jobs: [] }));
    await jobs.jobActions.adopt("local");
    expect([record("install", "codex")?.job?.started_at_ms, record("install", "amp")?.job?.started_at_ms, record("install", "old")]).toEqual([3, 9, undefined]);
  });
});
