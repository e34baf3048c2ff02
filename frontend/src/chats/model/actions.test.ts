import { describe, expect, it } from "vitest";
import {
  chatMenu, filterOptions, goalStatusText, goalText, groupOptions, modelLabel, pickerParts, planSend, shownModelLabel, shownValue, type MenuContext,
  type ModelOption, type SendInput,
} from "./actions";
import type { ComposerMention, MentionReference } from "./mentions";

// The text the user reads, as the page shows it.
const answerFirstText = "The agent is waiting for your answer to its request. Answer it, or stop the turn, then send.";

const text = (t: string) => ({ type: "text", text: t });
const image = { type: "image", data: "x", mime_type: "image/png" };
const fileRef = { type: "file_reference", path: "a.ts", workspace_path: "/w" };
const mention = (token: string, start: number, reference: MentionReference): ComposerMention => ({
  start, end: start + token.length, token, hostId: "h", reference,
});
const agent = mention("@Echo", 0, { type: "agent_target", agent_id: "echo", display_name: "Echo" });
const chat = mention('@"Other"', 0, { type: "chat_target", handle: "box/s2", session_id: "s2", title: "Other" });
const base: SendInput = { parts: [], mentions: [], canSetGoal: true, canSteer: true, running: false };

describe("send routing", () => {
  it.each<{ name: string; input: Partial<SendInput>; plan: unknown }>([
    { name: "a plain prompt", input: { parts: [text("hi"), fileRef] }, plan: { kind: "prompt", content: [text("hi"), fileRef] } },
    {
      name: "a reply to an agent message, texts joined and trimmed",
      input: { parts: [text(" a "), image, text("b ")], replyTo: { handle: "m/s9", title: "Helper", replyTo: "msg-1", requestId: "r-1" } },
      plan: { kind: "reply", to: "m/s9", text: "a \nb", title: "Helper", replyTo: "msg-1", requestId: "r-1" },
    },
    { name: "an agent named with nothing after it", input: { parts: [text("@Echo  ")], mentions: [agent] }, plan: { kind: "refuse", error: "Say what the agent should do after its name." } },
    { name: "an agent with a task is a prompt", input: { parts: [text("@Echo do it")], mentions: [agent] }, plan: { kind: "prompt", content: [text("@Echo do it")] } },
    { name: "an agent mention never runs a command", input: { parts: [text("/fork @Echo")], mentions: [{ ...agent, start: 6 }] }, plan: { kind: "prompt", content: [text("/fork @Echo")] } },
    { name: "a chat named with nothing after it", input: { parts: [text('@"Other"')], mentions: [chat] }, plan: { kind: "refuse", error: "Say something after the chat's name." } },
    {
      name: "a chat named first gets the rest, spaces collapsed",
      input: { parts: [text('@"Other"  tell   them')], mentions: [chat, { ...agent, start: 30 }] },
      plan: { kind: "collab", to: "box/s2", text: "tell them", title: "Other" },
    },
    { name: "/fork alone", input: { parts: [text("  /fork ")] }, plan: { kind: "fork", followUp: null } },
    { name: "/fork with a follow-up", input: { parts: [text("/fork\n then test")] }, plan: { kind: "fork", followUp: "then test" } },
    { name: "/forking is a prompt", input: { parts: [text("/forking")] }, plan: { kind: "prompt", content: [text("/forking")] } },
    { name: "/fork with an image is a prompt", input: { parts: [text("/fork"), image] }, plan: { kind: "prompt", content: [text("/fork"), image] } },
    { name: "/goal shows the goal", input: { parts: [text("/goal")] }, plan: { kind: "goal-show" } },
    { name: "/goal clear", input: { parts: [text("/goal clear")] }, plan: { kind: "goal-clear" } },
    { name: "/goal with an objective", input: { parts: [text("/goal ship  it ")] }, plan: { kind: "goal-set", objective: "ship  it" } },
    { name: "/goals is a prompt", input: { parts: [text("/goals")] }, plan: { kind: "prompt", content: [text("/goals")] } },
    { name: "/goal without goals is a prompt", input: { parts: [text("/goal")], canSetGoal: false }, plan: { kind: "prompt", content: [text("/goal")] } },
    {
      name: "steering a running chat takes texts and references",
      input: { parts: [text("more "), fileRef, image, text("x")], running: true },
      plan: { kind: "steer", text: "more \nx", fileReferences: [fileRef] },
    },
    { name: "steering with only an image sends nothing", input: { parts: [image], running: true }, plan: { kind: "nothing" } },
    { name: "a running chat that cannot steer gets a prompt", input: { parts: [image], running: true, canSteer: false }, plan: { kind: "prompt", content: [image] } },
    { name: "a turn waiting for approval is steered", input: { parts: [text("go on")], waiting: true }, plan: { kind: "steer", text: "go on", fileReferences: [] } },
    { name: "a turn waiting for approval that cannot steer says why", input: { parts: [text("go on")], waiting: true, canSteer: false }, plan: { kind: "refuse", error: answerFirstText } },
  ])("$name", ({ input, plan }) => {
    expect(planSend({ ...base, ...input })).toEqual(plan);
  });
});

describe("goal texts", () => {
  it.each([
    ["active", "active"], ["usage_limited", "hit usage limits"], ["budget_limited", "hit its token budget"], ["complete", "achieved"],
    ["waiting_on_user", "waiting on user"],
  ])("%s", (status, words) => expect(goalStatusText(status)).toBe(words));

  it("shows the goal or that there is none", () => {
    expect(goalText(null)).toBe("No goal set");
    expect(goalText({ objective: "ship", status: "stalled" })).toBe("Goal stalled: ship");
  });
});

describe("model and effort", () => {
  it("an override shows while it is this chat's and the reported value is its base", () => {
    const o = { chatKey: "h\u0000s", id: 1, value: "big", base: "small" };
    expect(shownValue(o, "h\u0000s", "small")).toBe("big");
    expect(shownValue(o, "h\u0000t", "small")).toBe("small");
    expect(shownValue(o, "h\u0000s", "other")).toBe("other");
    expect(shownValue(null, "h\u0000s", null)).toBeNull();
  });

  const opts: ModelOption[] = [
    { value: "a1", label: "Sonic", provider: "Acme Cloud East" },
    { value: "a2", label: "Sonic", provider: "Acme Cloud West" },
    { value: "b1", label: "Sonic", provider: "Bolt" },
    { value: "c1", label: "Quiet" },
    { value: "d1" },
  ];

  it.each([
    ["a1", "Sonic · Acme Cloud East"], ["b1", "Sonic · Bolt"], ["c1", "Quiet"], ["d1", "d1"], ["zz", "zz"],
  ])("label of %s", (value, label) => expect(modelLabel(opts, value)).toBe(label));

  it.each<[string, string | null, { model: string; label: string }, string | null]>([
    ["the record's label for its own model", "zz", { model: "zz", label: "Zed Large" }, "Zed Large"],
    ["the record's label wins over the options' for its model", "c1", { model: "c1", label: "Quiet (max)" }, "Quiet (max)"],
    ["another model shown: the options' label, not the record's", "b1", { model: "zz", label: "Zed Large" }, "Sonic · Bolt"],
    ["a model without a record label", "c1", { model: "c1", label: "" }, "Quiet"],
    ["no model shown: the record's label", null, { model: "", label: "Zed Large" }, "Zed Large"],
    ["nothing known", null, { model: "", label: "" }, null],
  ])("shown label: %s", (_name, shown, record, want) => expect(shownModelLabel(opts, shown, record)).toBe(want));

  it("a shared label with the same provider words to the end takes the last word", () => {
    expect(modelLabel([{ value: "x", label: "M", provider: "A B" }, { value: "y", label: "M", provider: "A B C" }], "x")).toBe("M · B");
    expect(modelLabel([{ value: "x", label: "M", provider: "Acme Cloud East" }, { value: "y", label: "M", provider: "Acme Cloud West" }], "y")).toBe("M · West");
  });

  it("filters on every term over label, value and provider", () => {
    expect(filterOptions(opts, "sonic  west").map((o) => o.value)).toEqual(["a2"]);
    expect(filterOptions(opts, "D1").map((o) => o.value)).toEqual(["d1"]);
    expect(filterOptions(opts, "").length).toBe(5);
  });

  it("groups by provider only when there are several", () => {
    expect(groupOptions(opts).map((g) => [g.provider, g.options.length])).toEqual([
      ["Acme Cloud East", 1], ["Acme Cloud West", 1], ["Bolt", 1], [null, 2],
    ]);
    expect(groupOptions([{ value: "x", provider: "P" }, { value: "y", provider: "P" }])).toEqual([{ provider: null, options: [{ value: "x", provider: "P" }, { value: "y", provider: "P" }] }]);
  });

  it.each([
    [{ setModel: true, setEffort: false, options: 0, efforts: 3 }, { shown: true, model: true, freeModel: true, effort: false }],
    [{ setModel: false, setEffort: true, options: 2, efforts: 0 }, { shown: false, model: false, freeModel: false, effort: false }],
    [{ setModel: false, setEffort: true, options: 0, efforts: 2 }, { shown: true, model: false, freeModel: false, effort: true }],
  ])("picker parts %#", (caps, parts) => expect(pickerParts(caps)).toEqual(parts));
});

describe("chat menu", () => {
  const ctx: MenuContext = {
    hasBlocks: true, narrow: false, canFork: true, offline: false, forking: false, workspacePath: "/w", branch: "feat",
    pinned: false, archiveHint: "Ctrl+Shift+A",
  };
  it("lists every action in order", () => {
    expect(chatMenu(ctx).map((i) => i.label)).toEqual([
      "Copy as Markdown", "Copy chat ID", "Fork chat", "Review worktree (feat)", "Pin chat", "Archive chat", "Delete chat",
    ]);
  });
  it("drops what does not apply and disables what needs the machine", () => {
    const items = chatMenu({ ...ctx, hasBlocks: false, narrow: true, branch: null, pinned: true, offline: true });
    expect(items.map((i) => [i.label, i.disabled])).toEqual([
      ["Fork chat", true], ["Unpin chat", true], ["Archive chat", true], ["Delete chat", true],
    ]);
    expect(chatMenu({ ...ctx, forking: true }).find((i) => i.action === "fork")?.disabled).toBe(true);
  });
});
