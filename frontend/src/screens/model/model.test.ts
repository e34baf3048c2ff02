import { describe, expect, it } from "vitest";
import { accountUsageLine, actionsColumnWidth, cardSummary, removalTexts, reportedWindows, shortVersion, usageDetail } from "./agents";
import { resetText } from "../../machines/model/usageMeter";
import { githubDialogLine, githubHint, integrationErrorMessage, linearHint, slackDmsTooltip, slackHint } from "../../integrations/model/integrations";
import { rememberSetup, setupLimit, setupsFromBare, setupsToBare } from "./lastSetup";
import { mcpFormValid, parsePairs, serverFromForm, strongestLink, type McpForm } from "./mcp";
import {
  branchFromMessage, catalogPath, chosenEffort, chosenModel, cycleAgent, isBareDispatch, sentChoice, folderProblem, machineProjects, type Catalog,
} from "./newChat";
import { shortenPath } from "../../ui/fittedText";
import { historySize, tabForKey, type OptionTabId } from "./options";
import type { RuntimeRow } from "../../machines/model/readiness";

describe("the agent cycler", () => {
  const rows: RuntimeRow[] = [
    { vantrel: "claude", label: "claude", installed: true, auth: "no" },
    { vantrel: "codex", label: "codex", installed: true, auth: "yes" },
    { vantrel: "gemini", label: "gemini", installed: false },
    { vantrel: "amp", label: "amp", installed: true, auth: "unknown" },
  ];
  const agents = ["claude", "codex", "gemini", "amp"].map((id) => ({ id, display_name: id }));
  it.each([
    ["skips blocked agents going forward", "codex", 1, "amp"],
    ["wraps around", "amp", 1, "codex"],
    ["starts at the last going back without a choice", null, -1, "amp"],
    ["starts at the first going forward from a blocked choice", "claude", 1, "codex"],
  ] as const)("%s", (_n, current, dir, want) => expect(cycleAgent(agents, rows, current, dir)).toBe(want));
  it("a single open agent that is already chosen cannot be cycled", () => expect(cycleAgent(agents.slice(1, 2), rows, "codex", 1)).toBeNull());
});

describe("new chat rules", () => {
  const catalog: Catalog = {
    models: [
      { id: "big", label: "Big", efforts: ["low", "high"], default_effort: "high" },
      { id: "small", label: "Small", efforts: ["low", "medium"], default_effort: null },
    ],
    default_model: "big",
    default_effort: "medium",
  };

  it("a remembered effort of another model is not applied, one of the same model is", () => {
    const model = chosenModel(catalog, null, "small");
    expect(model).toBe("small");
    expect(chosenEffort(catalog, model, null, false, { effort: "low", effortModel: "big" })).toBeNull();
    expect(chosenEffort(catalog, model, null, false, { effort: "low", effortModel: "small" })).toBe("low");
    expect(chosenEffort(catalog, "big", null, false, null)).toBe("high");
  });

  it("sends the model and effort only where they differ from the defaults", () => {
    expect(sentChoice(catalog, "big", "high")).toEqual({});
    expect(sentChoice(catalog, "big", "low")).toEqual({ effort: "low" });
    expect(sentChoice(catalog, "small", "low")).toEqual({ model: "small", effort: "low" });
  });

  it.each([
    ["Fix the login page, then deploy it everywhere", "palv/fix-the-login-page-then-0000"],
    ["!!! ??? ...", "palv/chat-0000"],
    ["Café über straße", "palv/caf-ber-stra-e-0000"],
    ["a".repeat(60), `palv/${"a".repeat(40)}-0000`],
  ])("branch of %j is %s", (text, want) => expect(branchFromMessage(text, () => 0)).toBe(want));

  it("hex digits come from the random source", () => expect(branchFromMessage("x", () => 0.99)).toBe("palv/x-ffff"));

  it.each([
    ["/home/me/projects/palvenor/frontend", 24, "/…/palvenor/frontend"],
    ["/short", 24, "/short"],
    ["relative/deep/path/file", 12, "…/path/file"],
  ])("shortens %s to %s", (path, max, want) => expect(shortenPath(path, (t) => t.length <= max)).toBe(want));

  it.each([["demo", true], ["src/app", true], ["/srv/app", false], ["~/code", false], ["  ", false]])(
    "folder %j is refused: %s",
    (folder, refused) => expect(folderProblem(folder) !== null).toBe(refused),
  );

  it("a machine's projects are its chats' folders, then the listed folders without a chat", () => {
    const name = (path: string, label: string | null) => label ?? path.split("/").pop() ?? path;
    const listed = [
      { hostId: "local", path: "/home/me/api", label: null },
      { hostId: "local", path: "/home/me/demo", label: null },
      { hostId: "other", path: "/srv/x", label: "x" },
    ];
    expect(machineProjects([{ path: "/home/me/api", label: "api" }], listed, "local", name)).toEqual([
      { path: "/home/me/api", label: "api" }, { path: "/home/me/demo", label: "demo" },
    ]);
    expect(machineProjects([], listed, "local", name).map((p) => p.label)).toEqual(["api", "demo"]);
  });

  it.each([["src", null], ["/srv/app", "/srv/app"], [" ~/code ", "~/code"]])("folder %j asks the catalog with %j", (f, want) =>
    expect(catalogPath(f)).toBe(want));

  it("a message naming only an agent is a bare dispatch", () => {
    expect(isBareDispatch(" @codex ", ["codex"])).toBe(true);
    expect(isBareDispatch("@codex fix it", ["codex"])).toBe(false);
    expect(isBareDispatch("@someone", ["codex"])).toBe(false);
  });
});

describe("remembered setups", () => {
  it("keeps valid entries, drops bad ones, and reduces another version to agent and time", () => {
    const bare = {
      v: 2,
      entries: {
        "local:/a": { agent: "codex", model: "m", effort: "high", effortModel: "m", at: 2 },
        "local:/b": { agent: "", at: 3 },
        "local:/c": { agent: "x" },
        "local:/d": "junk",
      },
    };
    expect(setupsFromBare(bare)).toEqual({ "local:/a": { agent: "codex", model: "m", effort: "high", effortModel: "m", at: 2 } });
    expect(setupsFromBare({ ...bare, v: 1 })["local:/a"]).toEqual({ agent: "codex", model: null, effort: null, effortModel: null, at: 2 });
    expect(setupsFromBare(null)).toEqual({});
  });

  it("keeps the 50 most recent", () => {
    let map = {};
    for (let i = 0; i < setupLimit + 5; i += 1) map = rememberSetup(map, `h:/p${i}`, { agent: "a", model: null, effort: null, effortModel: null, at: i });
    const kept = Object.keys(setupsToBare(map).entries);
    expect(kept).toHaveLength(setupLimit);
    expect(kept).not.toContain("h:/p4");
    expect(kept[0]).toBe(`h:/p${setupLimit + 4}`);
  });
});

describe("Options tab keys", () => {
  const press = (key: string, over: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean; code: string }> = {}) => ({
    key, code: over.code ?? "", ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...over,
  });
  const ctx = { isMac: false, editing: false, blocked: false };

  it.each([
    ["Ctrl+A selects Agents", press("a", { ctrlKey: true }), ctx, "agents"],
    ["Ctrl+Y selects Account", press("y", { ctrlKey: true }), ctx, "account"],
    ["Cmd+S on a Mac selects Skills", press("s", { metaKey: true }), { ...ctx, isMac: true }, "skills"],
    ["Cmd+S elsewhere does nothing", press("s", { metaKey: true }), ctx, null],
    ["the physical key counts on another layout", press("ф", { ctrlKey: true, code: "KeyA" }), ctx, "agents"],
    ["Ctrl+Shift+A does nothing", press("A", { ctrlKey: true, shiftKey: true }), ctx, null],
    ["Ctrl+A in a text field is left to the field", press("a", { ctrlKey: true }), { ...ctx, editing: true }, null],
    ["Ctrl+A by its physical key in a text field is left to the field", press("ф", { ctrlKey: true, code: "KeyA" }), { ...ctx, editing: true }, null],
    ["Ctrl+Y in a text field still selects Account", press("y", { ctrlKey: true }), { ...ctx, editing: true }, "account"],
    ["Ctrl+I in a text field still selects Machines", press("i", { ctrlKey: true }), { ...ctx, editing: true }, "sandboxes"],
    ["Ctrl+Tab still steps in a text field", press("Tab", { ctrlKey: true }), { ...ctx, editing: true }, "notifications"],
    ["Ctrl+Shift+Tab wraps backwards", press("Tab", { ctrlKey: true, shiftKey: true }), ctx, "account"],
    ["nothing while a dialog is open", press("a", { ctrlKey: true }), { ...ctx, blocked: true }, null],
  ] as const)("%s", (_n, e, c, want) => expect(tabForKey(e, "general" as OptionTabId, c)).toBe(want));

  it.each([[999_999, "1000 KB"], [1_000_000, "1.0 MB"], [12_345_678, "12 MB"], [400, "1 KB"]])("%d bytes show as %s", (b, want) =>
    expect(historySize(b)).toBe(want));
});

describe("agent account removal and card texts", () => {
  const who = { agent: "Echo", machine: "lab", name: "Work", command: "echo logout" };
  it.each([
    ["named", "Remove Work from lab?", "Remove", "Removed Work"],
    ["held", "Sign Echo out on lab?", "Sign out", "Echo signed out on lab"],
    ["own_login", "Sign Echo out on lab?", "Sign out", "Echo signed out on lab"],
  ])("a %s account", (kind, title, button, done) => expect(removalTexts(kind, who)).toMatchObject({ title, button, done }));
  it("the own login names its command", () => expect(removalTexts("own_login", who).body).toContain("Runs `echo logout` on lab."));
  it("the summary counts agents, the oldest check and failures", () => {
    expect(cardSummary({ agents: 1, reading: true, oldestCheckedMs: null, failed: 0, now: 0 })).toBe("1 agent · checking usage…");
    expect(cardSummary({ agents: 2, reading: false, oldestCheckedMs: 0, failed: 2, now: 10 * 60_000 })).toBe("2 agents · checked 10 min ago · 2 checks failed");
  });
});

describe("a machine's agent rows", () => {
  it("have a column for each window a signed-in agent reports, in display order", () => {
    expect(reportedWindows([
      { signedIn: true, usage: { weekly_used_pct: 40 } },
      { signedIn: true, usage: { session_used_pct: 10, monthly_used_pct: null } },
      // An agent that is not signed in brings no column, whatever it last reported.
      { signedIn: false, usage: { monthly_used_pct: 5 } },
      { signedIn: true, usage: null },
    ])).toEqual(["session", "weekly"]);
    expect(reportedWindows([])).toEqual([]);
  });

  it("reserve the widest row's actions: subscription, sign-in and menu with 10 px between", () => {
    const all = { subscription: true, signIn: true, menu: true };
    expect(actionsColumnWidth([all], false)).toBe(98 + 66 + 22 + 20);
    expect(actionsColumnWidth([all], true)).toBe(24 + 66 + 22 + 20);
    expect(actionsColumnWidth([{ subscription: false, signIn: false, menu: true }, { subscription: true, signIn: false, menu: true }], false)).toBe(98 + 22 + 10);
    expect(actionsColumnWidth([], false)).toBe(0);
  });
});

describe("agent usage texts", () => {
  it.each([[-5, "now"], [59_000, "<1m"], [5 * 60_000, "5m"], [(2 * 60 + 3) * 60_000, "2h 3m"], [(26 * 60) * 60_000, "1d 2h"]])(
    "a reset %d ms ahead shows %s", (ahead, want) => expect(resetText(1_000_000 + ahead, 1_000_000)).toBe(want));

  it.each([["2.1.14 (Claude Code)", "2.1.14"], ["v0.9.0-beta.2", "0.9.0-beta.2"], ["none", "none"]])("version %s is %s", (v, want) =>
    expect(shortVersion(v)).toBe(want));

  it("a report without windows and a rate-limit detail says it doesn't report usage", () => {
    expect(usageDetail("This agent doesn't publish account rate-limit windows.")).toBe("Doesn't report usage.");
    expect(accountUsageLine({ session_used_pct: 91.6, weekly_used_pct: 40 }, "")).toEqual({ text: "5h 92% · Week 40%", hot: true });
    expect(accountUsageLine(null, "Billed through API billing")).toEqual({ text: "API billing", hot: false });
  });
});

describe("integration texts", () => {
  const id = (name: string) => ({ name, team_name: "Acme", team_domain: "acme" });
  it.each([
    [{ user: id("ann"), bot: null }, "Connected as ann (Acme). DMs aren't set up."],
    [{ user: null, bot: id("palvenor") }, "DMs from palvenor (Acme). Threads aren't set up."],
    [{ user: id("ann"), bot: id("palvenor") }, "Connected as ann (Acme)"],
    [{ user: null, bot: null }, "Not connected"],
  ])("Slack %j", (s, want) => expect(slackHint(s)).toBe(want));

  it("names the machines that send their own DMs, and those whose gateway needs an update", () => {
    const both = { user: id("ann"), bot: id("palvenor") };
    expect(slackHint(both, ["Studio"])).toBe("Connected as ann (Acme). DMs from Studio");
    expect(slackHint(both, ["Studio", "Laptop", "Box"])).toBe("Connected as ann (Acme). DMs from Studio, Laptop and Box");
    expect(slackDmsTooltip(["Studio"], [])).toBe("Studio sends its own DMs, even with this device closed.");
    expect(slackDmsTooltip(["Studio", "Box"], ["Old"])).toBe(
      "Studio and Box send their own DMs, even with this device closed.\nOld needs a gateway update; this device sends those while Palvenor runs.",
    );
    expect(slackDmsTooltip([], ["Old", "Older"])).toBe("Old and Older need a gateway update; this device sends those while Palvenor runs.");
    expect(slackDmsTooltip([], [])).toBe("");
  });

  it.each([
    [{ connected: true, user_name: "Ann", org_name: "Acme" }, "Connected as Ann (Acme)"],
    [{ connected: true, user_name: null, org_name: "Acme" }, "Connected to Acme"],
    [{ connected: false, user_name: null, org_name: null }, "Not connected"],
  ])("Linear %j", (s, want) => expect(linearHint(s)).toBe(want));

  it("one GitHub login on two machines shows once with the count; two logins are both listed", () => {
    const ready = (login: string) => ({ cli: "ready" as const, login, repo: null, detail: null });
    expect(githubHint([{ name: "a", status: ready("ann"), error: null }, { name: "b", status: ready("ann"), error: null }]).hint).toBe("Signed in as ann on 2 machines");
    expect(githubHint([{ name: "a", status: ready("ann"), error: null }, { name: "b", status: ready("bob"), error: null }]).hint).toBe("Signed in as ann, bob on 2 machines");
    expect(githubDialogLine({ cli: "missing", login: null, repo: null, detail: "This machine's Palvenor is too old for GitHub issues. Update it to use them." }))
      .toBe("gh isn't installed. This machine's Palvenor is too old for GitHub issues. Update it to use them.");
    // A detail that only says the state again is left out; one that adds something is kept.
    expect(githubDialogLine({ cli: "missing", login: null, repo: null, detail: "The GitHub CLI (gh) is not installed on this machine." })).toBe("gh isn't installed");
    expect(githubDialogLine({ cli: "signed_out", login: null, repo: null, detail: "gh is not logged in." })).toBe("gh isn't signed in");
    expect(githubDialogLine({ cli: "signed_out", login: null, repo: null, detail: "gh is not logged in to github.example.com" }))
      .toBe("gh isn't signed in. gh is not logged in to github.example.com");
  });

  it("an error object gives its message", () => {
    expect(integrationErrorMessage({ code: "invalid_auth", message: "Slack refused the token." })).toBe("Slack refused the token.");
    expect(integrationErrorMessage("plain")).toBeNull();
  });
});

describe("MCP form", () => {
  const form = (over: Partial<McpForm>): McpForm => ({ name: "github", transport: "stdio", commandLine: "npx x", envText: "", url: "", headersText: "", ...over });
  it.each([
    ["a".repeat(65), false], ["a".repeat(64), true], ["my.server_name-2", true], ["-lead", false], ["", false],
  ])("name %j valid: %s", (name, want) => expect(mcpFormValid(form({ name }))).toBe(want));

  it("an http server needs an http(s) address", () => {
    expect(mcpFormValid(form({ transport: "http", url: "https://example.com/mcp" }))).toBe(true);
    expect(mcpFormValid(form({ transport: "http", url: "ftp://example.com" }))).toBe(false);
  });

  it("lines without a separator or starting with it are skipped; both sides are trimmed", () => {
    expect(parsePairs("=x\nA = b\nnothing\nC=d=e", "=")).toEqual({ A: "b", C: "d=e" });
    expect(serverFromForm(form({ commandLine: " npx -y  server ", envText: "TOKEN=1" }))).toEqual({
      transport: "stdio", command: "npx", args: ["-y", "server"], env: { TOKEN: "1" }, url: null, headers: {},
    });
    expect(serverFromForm(form({ transport: "http", url: " https://h/mcp ", headersText: "Authorization: Bearer t" })).headers).toEqual({ Authorization: "Bearer t" });
  });

  it("the strongest link state wins", () => expect(strongestLink(["linked", "off", "conflict"])).toBe("conflict"));
});
