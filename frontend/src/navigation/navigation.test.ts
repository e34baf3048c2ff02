import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

function mockMedia(matches: (q: string) => boolean) {
  vi.spyOn(window, "matchMedia").mockImplementation(
    (query: string) =>
      ({ matches: matches(query), media: query, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList,
  );
}

afterEach(() => {
  delete (document as { startViewTransition?: unknown }).startViewTransition;
  document.documentElement.removeAttribute("data-screen-motion");
  document.documentElement.removeAttribute("data-theme");
});

describe("screen transitions", () => {
  it.each([
    ["reduced motion changes views without the motion attribute", true, false],
    ["otherwise the change runs inside a view transition", false, true],
  ])("%s", async (_n, reduced, animated) => {
    mockMedia((q) => reduced && q.includes("reduced-motion"));
    const seen: Array<string | null> = [];
    let started = 0;
    (document as { startViewTransition?: unknown }).startViewTransition = (cb: () => void) => {
      started += 1;
      cb();
      return { ready: new Promise(() => {}), finished: new Promise(() => {}), skipTransition() {} };
    };
    vi.resetModules();
    const nav = await import("./store");
    nav.navStore.subscribe(() => seen.push(document.documentElement.getAttribute("data-screen-motion")));
    nav.navigate({ kind: "options" });
    nav.navigate({ kind: "options" });
    expect(started).toBe(animated ? 1 : 0);
    expect(seen).toEqual([animated ? "forward" : null]);
    expect(JSON.parse(sessionStorage.getItem("gw.viewHistory.v1")!)).toEqual({ stack: [{ kind: "new" }, { kind: "options" }], index: 1 });
  });
});

describe("navigation operations", () => {
  beforeEach(() => mockMedia(() => false));

  it("opening Options with a tab raises the nonce so the same tab can be asked twice", async () => {
    vi.resetModules();
    const nav = await import("./store");
    nav.openOptions("machines", "add");
    nav.goBack();
    nav.openOptions("machines", "add");
    expect(nav.navStore.getState().optionsTarget).toEqual({ tab: "machines", intent: "add", nonce: 2 });
    nav.goNewChat();
    nav.goNewChat();
    expect(nav.navStore.getState().newChatNonce).toBe(2);
    expect(nav.navStore.getState().history.stack).toHaveLength(3);
  });

  it("a machine terminal request waits for its host's terminal view", async () => {
    vi.resetModules();
    const nav = await import("./store");
    nav.requestMachineTerminal("local", "ls");
    const opened: string[] = [];
    nav.registerTerminalOpener((h) => opened.push(h));
    nav.requestMachineTerminal("local", "make");
    expect(opened).toEqual(["local"]);
    expect(nav.takePendingCommand("local")).toBe("make");
    expect(nav.takePendingCommand("local")).toBeUndefined();
  });

  it("an open terminal view takes each request for its host as it comes, once", async () => {
    vi.resetModules();
    const nav = await import("./store");
    const typed: string[] = [];
    const stop = nav.pendingCommandStore.subscribe((s) => {
      if (s.byHost.local === undefined) return;
      const command = nav.takePendingCommand("local");
      if (command !== undefined) typed.push(command);
    });
    nav.requestMachineTerminal("box", "uptime");
    nav.requestMachineTerminal("local", "gh auth login --web");
    nav.requestMachineTerminal("local", "gh auth login --web");
    stop();
    expect(typed).toEqual(["gh auth login --web", "gh auth login --web"]);
    expect(nav.takePendingCommand("box")).toBe("uptime");
  });
});

describe("theme", () => {
  it.each([
    ["system", true, "dark"],
    ["system", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("appearance %s with a dark system %s is %s", async (appearance, systemDark, want) => {
    mockMedia((q) => systemDark && q.includes("dark"));
    const { applyTheme } = await import("./theme");
    const off = applyTheme(() => appearance, () => () => {});
    expect(document.documentElement.getAttribute("data-theme")).toBe(want);
    off();
  });
});
