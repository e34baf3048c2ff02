import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";

let fake: FakeBridge;

async function fresh() {
  vi.resetModules();
  const events = await import("./gatewayEvents");
  const commands = await import("./commands");
  const platform = await import("./platform");
  const links = await import("./links");
  const fw = await import("./frameworkEvents");
  platform.refreshPlatform();
  return { events, commands, platform, links, fw };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  globalThis.__palvenorPageLoad = undefined;
  fake = installFakeBridge();
});

describe("page-load id", () => {
  it("is made once and kept when the module is evaluated again", async () => {
    const { makePageLoadId } = await import("./pageLoad");
    expect(makePageLoadId(36 ** 3, 0.5)).toBe("1000-i");
    vi.resetModules();
    const first = (await import("./pageLoad")).pageLoadId();
    vi.resetModules();
    const second = (await import("./pageLoad")).pageLoadId();
    expect(second).toBe(first);
    expect(first).toMatch(/^[0-9a-z]+-[0-9a-z]+$/);
  });
});

describe("platform tests", () => {
  const win = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
  const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  const ipad = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
  const android = "Mozilla/5.0 (Linux; Android 14; Pixel 8)";
  const cases = [
    { name: "desktop shell on the windows road with a Linux agent", inShell: true, road: "windows", ua: linux, touch: 0,
      want: { windowsShell: true, otherDesktopShell: false, phone: false, mac: false } },
    { name: "shell on another road", inShell: true, road: "linux", ua: win, touch: 0,
      want: { windowsShell: false, otherDesktopShell: true, phone: false } },
    { name: "plain browser on Windows", inShell: false, road: undefined, ua: win, touch: 0,
      want: { windowsShell: false, otherDesktopShell: false } },
    { name: "iPad posing as a Mac", inShell: true, road: "ios", ua: ipad, touch: 5,
      want: { phone: true, mac: false, otherDesktopShell: false } },
    { name: "a real Mac", inShell: false, road: undefined, ua: ipad, touch: 0, want: { phone: false, mac: true } },
    { name: "Android", inShell: true, road: "android", ua: android, touch: 5, want: { phone: true, android: true } },
  ];
  it.each(cases)("$name", async ({ inShell, road, ua, touch, want }) => {
    const { detectPlatform } = await import("./platform");
    const p = detectPlatform({ inShell, road, userAgent: ua, maxTouchPoints: touch, narrow: false, noHover: false });
    expect(p).toMatchObject(want);
  });

  it("reads the road from the framework internals", async () => {
    const { platform } = await fresh();
    expect(platform.platform()).toMatchObject({ inShell: true, windowsShell: true });
    fake.uninstall();
    expect(platform.refreshPlatform()).toMatchObject({ inShell: false, windowsShell: false });
  });
});

describe("command layer", () => {
  it("sends exactly the listed keys, with defaults", async () => {
    const { commands } = await fresh();
    const page = (await import("./pageLoad")).pageLoadId();
    fake.handle("*", () => null);
    const table: Array<[() => Promise<unknown>, string, Record<string, unknown>]> = [
      [() => commands.gwRequest("local", "agents.list"), "gw_request", { hostId: "local", method: "agents.list", params: {}, page }],
      [() => commands.gatewayPushGw("local", true), "gateway_push_gw", { hostId: "local", whenIdle: true, allowDowngrade: false }],
      [() => commands.backendConfigSet(null, "https://r"), "backend_config_set", { siteOrigin: null, relayUrl: "https://r" }],
      [() => commands.slackDisconnect(), "slack_disconnect", { kind: null }],
      [() => commands.slackShare("local"), "slack_share", { hostId: "local", machine: null }],
      [() => commands.linearIssues({ mine: true }), "linear_issues", { query: null, mine: true, limit: null }],
      [() => commands.telemetrySet({ usage: true }), "telemetry_set", { usage: true }],
      [() => commands.portsOpen("p2p:x", 3000, 3001, true), "ports_open", { hostId: "p2p:x", remote: 3000, local: 3001, fallback: true }],
      [() => commands.collabLink("a", "b", false), "collab_link", { hostA: "a", hostB: "b", on: false }],
      [() => commands.terminalOpen({ hostId: "local", cols: 80, rows: 24, onOutput: () => {} }), "terminal_open",
        { hostId: "local", cols: 80, rows: 24, onOutput: expect.stringMatching(/^__CHANNEL__:\d+$/), page, chat: null, cwd: null }],
    ];
    for (const [run, cmd, args] of table) {
      fake.handle(cmd, () => ({ id: 1, shell: "bash" }));
      await run();
      expect(fake.callsOf(cmd).at(-1), cmd).toEqual(args);
    }
  });

  it("passes error values through unchanged and maps the listed failures", async () => {
    const { commands } = await fresh();
    const gwErr = { type: "timeout", host_id: "local", ms: 8000 };
    fake.gateway.failNext("local", "agents.list", gwErr);
    await expect(commands.gwRequest("local", "agents.list")).rejects.toEqual(gwErr);
    fake.failNext("host_connect", "WSL is not installed.");
    await expect(commands.hostConnect("local")).rejects.toBe("WSL is not installed.");
    fake.failNext("history_read", "boom");
    await expect(commands.historyRead("local", "s1")).resolves.toBeNull();
    fake.handle("last_gateway_update_failure", () => undefined);
    await expect(commands.lastGatewayUpdateFailure()).resolves.toBeNull();
    fake.failNext("terminal_write", "gone");
    await expect(commands.terminalWrite(1, "x")).resolves.toBeUndefined();
    fake.failNext("telemetry_report_error", "no");
    await expect(commands.telemetryReportError({ name: "E", message: "m", stack: null, handled: false })).resolves.toBeUndefined();
  });

  it("chains app-icon updates and only logs their failures", async () => {
    const { commands } = await fresh();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const gate = fake.hold("set_app_icon");
    fake.failNext("set_app_icon", "nope");
    fake.handle("set_app_icon", () => null);
    const a = commands.setAppIcon("attention");
    const b = commands.setAppIcon("normal");
    await settle();
    expect(fake.callsOf("set_app_icon")).toHaveLength(1);
    gate.release();
    await Promise.all([a, b]);
    expect(fake.callsOf("set_app_icon").map((x) => x.state)).toEqual(["attention", "normal"]);
    expect(warn).toHaveBeenCalledWith("Could not update the app icon", "nope");
  });
});

describe("link opening", () => {
  const cases = [
    { url: "https://example.com/a", opens: true },
    { url: "http://example.com", opens: true },
    { url: "mailto:someone@example.com", opens: false },
    { url: "file:///etc/passwd", opens: false },
    { url: "javascript:alert(1)", opens: false },
    { url: "not a url", opens: false },
    // The opener refuses an address holding a control character (a reader drops a line break silently).
    { url: "http://x\nfile:///etc/passwd", opens: false },
    { url: "https://example.com/\t", opens: false },
    { url: "https://example.com/\u0085", opens: false },
  ];
  it.each(cases)("$url in the shell", async ({ url, opens }) => {
    const { links } = await fresh();
    await links.openExternal(url);
    const sent = fake.callsOf("plugin:opener|open_url");
    expect(sent.length > 0).toBe(opens);
    if (opens) expect(sent[0]).toEqual({ url });
  });

  it("nothing but the link module can send a URL-opening command", async () => {
    const { commands } = await fresh();
    const url = "file:///etc/passwd";
    for (const fn of Object.values(commands.plugin) as Array<(...a: unknown[]) => Promise<unknown>>) {
      await fn(url, "inAppBrowser").catch(() => {});
    }
    for (const cmd of ["plugin:opener|open_url", "plugin:palv-insets|open_browser"]) {
      await expect(commands.call(cmd, { url })).rejects.toThrow("only by the link module");
    }
    expect(fake.calls.map((c) => c.cmd).filter((c) => commands.urlOpeningCommands.has(c))).toEqual([]);
  });

  it("outside the shell opens a new window without opener", async () => {
    fake.uninstall();
    const { links } = await fresh();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await links.openExternal("https://example.com");
    await links.openExternal("mailto:x@y");
    expect(open).toHaveBeenCalledTimes(1);
    expect(open).toHaveBeenCalledWith("https://example.com", "_blank", "noopener,noreferrer");
  });
});

describe("gateway event channel", () => {
  const item = (n: number) => ({ host_id: "local", method: "event", params: { n } });

  it("two subscriptions before the registration settles make one register call", async () => {
    const { events } = await fresh();
    const gate = fake.hold("gw_events_register");
    const seen: string[] = [];
    events.subscribeGatewayEvents((i) => seen.push(`a${(i.params as { n: number }).n}`));
    events.subscribeGatewayEvents((i) => seen.push(`b${(i.params as { n: number }).n}`));
    gate.release();
    await settle();
    expect(fake.callsOf("gw_events_register")).toEqual([{ channel: expect.stringMatching(/^__CHANNEL__:/), page: globalThis.__palvenorPageLoad }]);
    fake.pushGatewayBatch([item(1), item(2)]);
    expect(seen).toEqual(["a1", "b1", "a2", "b2"]);
  });

  it("a failed registration is made again on the next subscription with a new channel", async () => {
    const { events } = await fresh();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.failNext("gw_events_register", "not yet");
    events.subscribeGatewayEvents(() => {});
    await settle();
    expect(events.gatewayEventsRegistration()).toBeNull();
    const got: unknown[] = [];
    events.subscribeGatewayEvents((i) => got.push(i.params));
    events.subscribeGatewayEvents(() => {});
    await settle();
    const sent = fake.callsOf("gw_events_register");
    expect(sent).toHaveLength(2);
    expect(sent[0]!.channel).not.toBe(sent[1]!.channel);
    fake.pushGatewayBatch([item(7)]);
    expect(got).toEqual([{ n: 7 }]);
  });

  it("a throwing subscriber stops neither the others nor the next item", async () => {
    const { events } = await fresh();
    const thrown: unknown[] = [];
    const onError = (e: ErrorEvent) => {
      thrown.push(e.error);
      e.preventDefault();
    };
    const origQueue = globalThis.queueMicrotask;
    const micro = vi.spyOn(globalThis, "queueMicrotask").mockImplementation((fn) =>
      origQueue(() => {
        try {
          fn();
        } catch (err) {
          thrown.push(err);
        }
      }),
    );
    window.addEventListener("error", onError);
    const seen: string[] = [];
    events.subscribeGatewayEvents((i) => {
      seen.push(`a${(i.params as { n: number }).n}`);
      throw new Error("bad subscriber");
    });
    events.subscribeGatewayEvents((i) => seen.push(`b${(i.params as { n: number }).n}`));
    await settle();
    fake.pushGatewayBatch([item(1), item(2)]);
    await settle();
    window.removeEventListener("error", onError);
    micro.mockRestore();
    expect(seen).toEqual(["a1", "b1", "a2", "b2"]);
    expect(thrown).toHaveLength(2);
  });

  it("a subscriber removed by an earlier one during an item is not called for it", async () => {
    const { events } = await fresh();
    const seen: string[] = [];
    let removeB = () => {};
    events.subscribeGatewayEvents(() => {
      seen.push("a");
      removeB();
    });
    removeB = events.subscribeGatewayEvents(() => seen.push("b"));
    await settle();
    fake.pushGatewayBatch([item(1), item(2)]);
    expect(seen).toEqual(["a", "a"]);
  });

  it("delivers batches in the native order even when frames arrive early", async () => {
    const { events } = await fresh();
    const seen: number[] = [];
    events.subscribeGatewayEvents((i) => seen.push((i.params as { n: number }).n));
    await settle();
    const id = fake.eventChannels()[0]!;
    fake.sendFrame(id, 1, [item(3), item(4)]);
    expect(seen).toEqual([]);
    fake.sendFrame(id, 0, [item(1), item(2)]);
    expect(seen).toEqual([1, 2, 3, 4]);
  });
});

describe("framework events", () => {
  it("share one listener for account changes and retry a failed listen", async () => {
    const { fw } = await fresh();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.failNext("plugin:event|listen", "denied");
    fw.subscribeAccountChanges(() => {});
    await settle();
    expect(fake.listenerCount("account-changed")).toBe(0);
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = fw.subscribeAccountChanges((s) => a.push(s));
    fw.subscribeAccountChanges((s) => b.push(s));
    await settle();
    expect(fake.listenerCount("account-changed")).toBe(1);
    fake.emitEvent("account-changed", { state: "signed_in" });
    offA();
    fake.emitEvent("account-changed", { state: "signed_out" });
    expect(a).toEqual([{ state: "signed_in" }]);
    expect(b).toEqual([{ state: "signed_in" }, { state: "signed_out" }]);
  });

  it("backend subscribers each get a listener that leaves with them", async () => {
    const { fw } = await fresh();
    const got: unknown[] = [];
    const off = fw.followBackendChanges((c) => got.push(c));
    await settle();
    fake.emitEvent("backend-changed", { site_origin: "https://a" });
    off();
    await settle();
    expect(fake.listenerCount("backend-changed")).toBe(0);
    fake.emitEvent("backend-changed", { site_origin: "https://b" });
    expect(got).toEqual([{ site_origin: "https://a" }]);
  });

  it("outside the shell returns working no-op unsubscribes", async () => {
    fake.uninstall();
    const { fw } = await fresh();
    for (const sub of [fw.subscribeAccountChanges, fw.subscribeAccountMachineChanges, fw.followBackendChanges]) {
      const off = sub(() => {});
      expect(() => off()).not.toThrow();
    }
  });
});

describe("plug-in listeners", () => {
  it("registers through register_listener, else registerListener, and removes by channel", async () => {
    await fresh();
    const { addPluginListener } = await import("./pluginListener");
    const got: unknown[] = [];
    fake.handle("plugin:palv-push|register_listener", () => null);
    fake.handle("plugin:palv-push|remove_listener", () => null);
    const first = await addPluginListener("palv-push", "notificationTapped", (p) => got.push(p));
    const [reg] = fake.callsOf("plugin:palv-push|register_listener") as Array<{ event: string; handler: string }>;
    expect(reg!.event).toBe("notificationTapped");
    const channel = Number(reg!.handler.replace("__CHANNEL__:", ""));
    fake.sendFrame(channel, 0, { session: "s1" });
    expect(got).toEqual([{ session: "s1" }]);
    await first.unregister();
    expect(fake.callsOf("plugin:palv-push|remove_listener")).toEqual([{ event: "notificationTapped", channelId: channel }]);

    fake.handle("plugin:palv-push|register_listener", () => {
      throw "unknown command";
    });
    fake.handle("plugin:palv-push|registerListener", () => null);
    await addPluginListener("palv-push", "notificationTapped", () => {});
    expect(fake.callsOf("plugin:palv-push|registerListener")).toHaveLength(1);
  });
});
