import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";
import { describeThrown, shortenMessage } from "./model/errorReport";
import { allowListed, eventAgentId } from "./model/usage";

let fake: FakeBridge;
const settle = () => new Promise((r) => setTimeout(r, 0));

async function fresh() {
  vi.resetModules();
  return {
    reporter: await import("./errorReporter"),
    analytics: await import("./analytics"),
    controller: await import("./controller"),
    store: await import("./store"),
  };
}

const status = (over: Record<string, unknown> = {}) => ({
  crash_reports: true, usage: false, crash_reports_available: true, usage_config: null, install_id: "iid", ...over,
});

beforeEach(() => {
  fake = installFakeBridge();
});

describe("error reports", () => {
  it("sends at most 10 per page load and never the same name and message twice", async () => {
    const { reporter } = await fresh();
    for (let i = 0; i < 11; i += 1) reporter.reportError(new Error(`failure ${i}`));
    reporter.reportError(new Error("failure 0"));
    await settle();
    expect(fake.callsOf("telemetry_report_error")).toHaveLength(10);
  });

  it("the same error twice is one report", async () => {
    const { reporter } = await fresh();
    reporter.reportError(new TypeError("x is undefined"));
    reporter.reportError(new TypeError("x is undefined"));
    await settle();
    expect(fake.callsOf("telemetry_report_error")).toHaveLength(1);
  });

  it("stops once the status says crash reports are off or unavailable", async () => {
    const { reporter, store } = await fresh();
    store.telemetryStore.setState({ status: status({ crash_reports_available: false }) });
    reporter.reportError(new Error("a"));
    store.telemetryStore.setState({ status: status({ crash_reports: false }) });
    reporter.reportError(new Error("b"));
    await settle();
    expect(fake.callsOf("telemetry_report_error")).toHaveLength(0);
  });

  it("reports window errors and rejections with shortened messages", async () => {
    const { reporter } = await fresh();
    const target = new EventTarget() as unknown as Window;
    reporter.installErrorHandlers(target);
    const path = `"${"/home/someone/projects/".padEnd(60, "x")}"`;
    target.dispatchEvent(Object.assign(new Event("error"), { error: new Error(`cannot open ${path}`), message: "" }));
    target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "plain text" }));
    target.dispatchEvent(Object.assign(new Event("error"), { error: null, message: "Script error." }));
    await settle();
    expect(fake.callsOf("telemetry_report_error")).toEqual([
      { name: "Error", message: 'cannot open "…"', stack: expect.any(String), handled: false },
      { name: "NonError", message: "a string was thrown", stack: null, handled: false },
    ]);
  });

  it.each([
    ["a number", 4, "a number was thrown"],
    ["undefined", undefined, "a undefined was thrown"],
    ["null", null, "a object was thrown"],
    ["a symbol", Symbol("s"), "a symbol was thrown"],
  ])("describes %s", (_n, v, message) => {
    expect(describeThrown(v)).toEqual({ name: "NonError", message, stack: null });
  });

  it("shortens long quoted spans and caps the length", () => {
    const long = "a".repeat(41);
    expect(shortenMessage(`x '${long}' y \`short\` "${"b".repeat(40)}"`)).toBe(`x '…' y \`short\` "${"b".repeat(40)}"`);
    expect(shortenMessage("z".repeat(500))).toHaveLength(400);
  });
});

describe("usage analytics", () => {
  function fakeClient() {
    const events: Array<[string, Record<string, unknown>]> = [];
    const loader = vi.fn(async (_config: { key: string; host: string }, _distinctId: string) => ({
      optIn: vi.fn(),
      optOut: vi.fn(),
      capture: (name: string, props: Record<string, unknown>) => events.push([name, props]),
    }));
    return { events, loader };
  }

  it("with usage off, events recorded before the status are discarded", async () => {
    const { analytics, controller } = await fresh();
    const c = fakeClient();
    analytics.setAnalyticsLoader(c.loader);
    analytics.recordUsageEvent("chat_started", { agent_id: "claude" });
    fake.handle("telemetry_status", () => status({ usage: false, usage_config: { key: "k", host: "h" } }));
    await controller.loadTelemetry();
    fake.handle("telemetry_set", () => status({ usage: true, usage_config: { key: "k", host: "h" } }));
    await controller.changeTelemetry({ usage: true }, () => false);
    expect(c.loader).toHaveBeenCalledTimes(1);
    expect(c.events).toEqual([]);
  });

  it("with usage on but no configuration nothing is loaded", async () => {
    const { analytics, controller } = await fresh();
    const c = fakeClient();
    analytics.setAnalyticsLoader(c.loader);
    analytics.recordUsageEvent("chat_started");
    fake.handle("telemetry_status", () => status({ usage: true }));
    await controller.loadTelemetry();
    expect(c.loader).not.toHaveBeenCalled();
  });

  it("sends buffered events in order after app_opened, with only allowed properties", async () => {
    const { analytics, controller } = await fresh();
    const c = fakeClient();
    analytics.setAnalyticsLoader(c.loader);
    analytics.recordUsageEvent("chat_started", { agent_id: "Claude", session_id: "secret" });
    fake.handle("telemetry_status", () => status({ usage: true, usage_config: { key: "k", host: "h" } }));
    await controller.loadTelemetry();
    analytics.recordUsageEvent("machine_added", { kind: "pairing" });
    expect(c.loader).toHaveBeenCalledWith({ key: "k", host: "h" }, "iid");
    expect(c.events).toEqual([
      ["chat_started", { agent_id: "custom", app_version: "0.1.1" }],
      ["app_opened", { app_version: "0.1.1" }],
      ["machine_added", { kind: "pairing", app_version: "0.1.1" }],
    ]);
  });

  it("a failed client load is retried by the next start", async () => {
    const { analytics } = await fresh();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const c = fakeClient();
    let first = true;
    analytics.setAnalyticsLoader(async (...a) => {
      if (first) {
        first = false;
        throw new Error("chunk failed");
      }
      return c.loader(...a);
    });
    await analytics.startAnalytics({ key: "k", host: "h" }, "iid", "1");
    await analytics.startAnalytics({ key: "k", host: "h" }, "iid", "1");
    expect(c.loader).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith("usage data: could not start", expect.any(Error));
  });

  it.each([
    ["claude", "claude"], ["codex-2", "codex-2"], ["Claude", "custom"], ["-x", "custom"], [undefined, "custom"], ["a".repeat(41), "custom"],
  ])("agent id %s is sent as %s", (id, want) => expect(eventAgentId(id)).toBe(want));

  it("the allow-list drops everything else", () => {
    expect(allowListed({ kind: "local", session_id: "s", $os: "Linux", $current_url: "x" })).toEqual({ kind: "local", $os: "Linux" });
  });
});

describe("the sign-in event", () => {
  async function mounted(loadState: string | null) {
    const { analytics } = await fresh();
    const recorded = vi.spyOn(analytics, "recordUsageEvent").mockImplementation(() => {});
    fake.handle("account_status", () => (loadState === null ? null : { state: loadState }));
    fake.handle("telemetry_status", () => status());
    const { useTelemetry } = await import("./useTelemetry");
    const { renderHook } = await import("@testing-library/react");
    renderHook(() => useTelemetry());
    await settle();
    return () => recorded.mock.calls.filter(([name]) => name === "sign_in_completed").length;
  }

  it.each<[string, string | null, string[], number]>([
    ["a sign-in that runs and completes during the page load", "signed_out", ["signing_in", "signed_in"], 1],
    ["a sign-in that was running when the page loaded", "signing_in", ["signed_in"], 1],
    ["a page loaded signed in", "signed_in", ["signed_in"], 0],
    ["a sign-in cancelled, then a later state", "signing_in", ["signed_out", "signed_in"], 0],
    ["no account status at load", null, ["signed_in"], 0],
  ])("%s", async (_name, loadState, changes, want) => {
    const count = await mounted(loadState);
    for (const state of changes) fake.emitEvent("account-changed", { state });
    await settle();
    expect(count()).toBe(want);
  });
});

describe("gateway alignment", () => {
  it.each([
    [true, false, [{ crash_reports: false }]],
    [false, false, []],
  ])("gateway reports %s, flag %s", async (reported, flag, want) => {
    const { controller } = await fresh();
    fake.gateway.on("local", "system.status", () => ({ telemetry: { crash_reports: reported } }));
    fake.gateway.on("local", "system.set_telemetry", () => ({}));
    fake.handle("telemetry_set", () => status({ crash_reports: flag }));
    await controller.changeTelemetry({ crashReports: flag }, () => true);
    expect(fake.gateway.requests("system.set_telemetry").map((r) => r.params)).toEqual(want);
  });

  it("one crash-report change with the root hook mounted aligns the gateway once", async () => {
    const { controller } = await fresh();
    const { useTelemetry } = await import("./useTelemetry");
    const { updateHostConnection } = await import("../stores/hostConnection");
    const { renderHook } = await import("@testing-library/react");
    let reported = true;
    fake.gateway.on("local", "system.status", () => ({ telemetry: { crash_reports: reported } }));
    fake.gateway.on("local", "system.set_telemetry", (p) => {
      reported = p.crash_reports === true;
      return {};
    });
    fake.handle("telemetry_status", () => status());
    renderHook(() => useTelemetry());
    await controller.loadTelemetry();
    updateHostConnection("local", { connected: true, healthy: true });
    await settle();
    const before = fake.gateway.requests().length;
    fake.handle("telemetry_set", () => status({ crash_reports: false }));
    await controller.changeTelemetry({ crashReports: false }, () => true);
    await settle();
    expect(fake.gateway.requests().slice(before).map((r) => r.method)).toEqual(["system.status", "system.set_telemetry"]);
  });

  it("a failure is logged", async () => {
    const { controller } = await fresh();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.gateway.failNext("local", "system.status", { type: "timeout", host_id: "local", ms: 8000 });
    await controller.alignGateway(false);
    expect(warn).toHaveBeenCalledWith("telemetry: could not update this machine's gateway", expect.anything());
  });
});
