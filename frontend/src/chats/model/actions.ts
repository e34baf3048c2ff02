// What the user does to an open chat, decided without side effects: where a message goes, the
// goal texts, the shown model and effort, the model picker's labels, filter and groups, and the
// chat menu.
import { routeByTarget, type ComposerMention } from "./mentions";
import { isObj, type Json } from "./json";

/** An agent message being answered: its sender's handle and the ids to thread the reply. */
export interface ReplyTarget {
  handle: string;
  title: string;
  replyTo?: string;
  requestId?: string;
}

export interface SendInput {
  parts: readonly unknown[];
  mentions: readonly ComposerMention[];
  replyTo?: ReplyTarget | null;
  canSetGoal: boolean;
  canSteer: boolean;
  running: boolean;
  /** The turn waits for the user's answer to a request of the agent (it is still open). */
  waiting?: boolean;
}

/** Said when a message cannot go to a turn that waits for an answer. */
const answerFirstText = "The agent is waiting for your answer to its request. Answer it, or stop the turn, then send.";

type SendPlan =
  | { kind: "refuse"; error: string }
  | { kind: "reply"; to: string; text: string; replyTo?: string; requestId?: string; title: string }
  | { kind: "collab"; to: string; text: string; title: string }
  | { kind: "fork"; followUp: string | null }
  | { kind: "goal-show" }
  | { kind: "goal-clear" }
  | { kind: "goal-set"; objective: string }
  | { kind: "steer"; text: string; fileReferences: unknown[] }
  | { kind: "prompt"; content: unknown[] }
  | { kind: "nothing" };

const referenceTypes = new Set(["file_reference", "issue_reference", "slack_reference", "chat_reference"]);

const textParts = (parts: readonly unknown[]): string[] =>
  parts.filter((p): p is Json => isObj(p) && p.type === "text" && typeof p.text === "string").map((p) => p.text as string);

/** The words after a slash command when the message is that command alone, else null. */
function command(parts: readonly unknown[], name: string): string | null {
  if (parts.length !== 1) return null;
  const only = textParts(parts);
  if (only.length !== 1) return null;
  const t = only[0]!.trim();
  if (t === name) return "";
  if (!t.startsWith(name) || !/\s/.test(t.charAt(name.length))) return null;
  return t.slice(name.length).trim();
}

/** Where a message goes (the steps run in this order; the first that applies wins). */
export function planSend(i: SendInput): SendPlan {
  if (i.replyTo) {
    return {
      kind: "reply", to: i.replyTo.handle, text: textParts(i.parts).join("\n").trim(), title: i.replyTo.title,
      ...(i.replyTo.replyTo !== undefined ? { replyTo: i.replyTo.replyTo } : {}),
      ...(i.replyTo.requestId !== undefined ? { requestId: i.replyTo.requestId } : {}),
    };
  }
  const target = routeByTarget(i.parts, i.mentions);
  if (target?.kind === "dispatch" && target.prompt === "") return { kind: "refuse", error: "Say what the agent should do after its name." };
  if (target?.kind === "send") {
    if (target.text === "") return { kind: "refuse", error: "Say something after the chat's name." };
    return { kind: "collab", to: target.to, text: target.text, title: target.title };
  }
  // A message naming an agent first goes out as a plain message, never as a slash command.
  if (target === null) {
    const fork = command(i.parts, "/fork");
    if (fork !== null) return { kind: "fork", followUp: fork === "" ? null : fork };
    if (i.canSetGoal) {
      const goal = command(i.parts, "/goal");
      if (goal === "") return { kind: "goal-show" };
      if (goal === "clear") return { kind: "goal-clear" };
      if (goal !== null) return { kind: "goal-set", objective: goal };
    }
  }
  // A turn that waits for an approval is still running: a message steers it, or waits.
  if (i.waiting === true && !i.canSteer) return { kind: "refuse", error: answerFirstText };
  if ((i.running || i.waiting === true) && i.canSteer) {
    const text = textParts(i.parts).join("\n").trim();
    if (text === "") return { kind: "nothing" };
    const refs = i.parts.filter((p) => isObj(p) && typeof p.type === "string" && referenceTypes.has(p.type));
    return { kind: "steer", text, fileReferences: refs };
  }
  return { kind: "prompt", content: [...i.parts] };
}

const goalWords: Record<string, string> = {
  active: "active", paused: "paused", stalled: "stalled", usage_limited: "hit usage limits", budget_limited: "hit its token budget",
  complete: "achieved", abandoned: "abandoned",
};

export const goalStatusText = (status: string): string => goalWords[status] ?? status.replace(/_/g, " ");

/** The toast of a bare "/goal": the goal and its state, or that there is none. */
export function goalText(goal: unknown): string {
  if (!isObj(goal) || typeof goal.objective !== "string" || goal.objective === "") return "No goal set";
  return `Goal ${goalStatusText(typeof goal.status === "string" ? goal.status : "active")}: ${goal.objective}`;
}

// ---------------------------------------------------------------------------------------------
// Model and effort overrides.

/** A choice shown before the gateway reports it; `base` is the reported value it replaced. */
export interface Override {
  chatKey: string;
  id: number;
  value: string;
  base: string | null;
}

export const chatKey = (host: string, session: string): string => `${host}\u0000${session}`;

/** The override's value while it is this chat's and the reported value is still its base. */
export function shownValue(o: Override | null, key: string, reported: string | null): string | null {
  return o && o.chatKey === key && o.base === reported ? o.value : reported;
}

// ---------------------------------------------------------------------------------------------
// Model picker.

export interface ModelOption {
  value: string;
  label?: string;
  provider?: string;
  default_effort?: string;
  [k: string]: unknown;
}

/** Model options as the capabilities list them (entries without a text value dropped). */
export function modelOptions(raw: unknown): ModelOption[] {
  if (!Array.isArray(raw)) return [];
  const out: ModelOption[] = [];
  for (const o of raw) {
    if (!isObj(o) || typeof o.value !== "string") continue;
    const m: ModelOption = { ...o, value: o.value };
    if (typeof o.label !== "string") delete m.label;
    if (typeof o.provider !== "string") delete m.provider;
    if (typeof o.default_effort !== "string") delete m.default_effort;
    out.push(m);
  }
  return out;
}

interface PickerParts {
  shown: boolean;
  model: boolean;
  freeModel: boolean;
  effort: boolean;
}

export function pickerParts(caps: { setModel: boolean; setEffort: boolean; options: number; efforts: number }): PickerParts {
  const effort = caps.setEffort && caps.efforts > 0;
  return { shown: caps.setModel || effort, model: caps.setModel, freeModel: caps.setModel && caps.options === 0, effort };
}

/**
 * The model control's label: the chat record's own label while its model is the one shown, else
 * the options' label of the shown model; with no model shown, the record's label or null.
 */
export function shownModelLabel(options: readonly ModelOption[], shown: string | null, record: { model: string; label: string }): string | null {
  if (!shown) return record.label || null;
  if (shown === record.model && record.label) return record.label;
  return modelLabel(options, shown);
}

/** The label of a model value; a label shared across providers gets the provider words that tell them apart. */
export function modelLabel(options: readonly ModelOption[], value: string): string {
  const chosen = options.find((o) => o.value === value);
  if (!chosen) return value;
  const label = chosen.label ?? chosen.value;
  const twins = options.filter((o) => (o.label ?? o.value) === label && (o.provider ?? "") !== (chosen.provider ?? ""));
  if (twins.length === 0 || chosen.provider === undefined) return label;
  const mine = chosen.provider.split(/\s+/).filter(Boolean);
  if (mine.length === 0) return label;
  let from = mine.length - 1;
  for (let w = 0; w < mine.length; w += 1) {
    if (twins.some((t) => (t.provider ?? "").split(/\s+/).filter(Boolean)[w] !== mine[w])) {
      from = w;
      break;
    }
  }
  return `${label} · ${mine.slice(from).join(" ")}`;
}

export function filterOptions(options: readonly ModelOption[], query: string): ModelOption[] {
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  return options.filter((o) => {
    const hay = [o.label ?? "", o.value, o.provider ?? ""].join(" ").toLowerCase();
    return terms.every((t) => hay.includes(t));
  });
}

interface OptionGroup {
  provider: string | null;
  options: ModelOption[];
}

export function groupOptions(options: readonly ModelOption[]): OptionGroup[] {
  const order: Array<string | null> = [];
  for (const o of options) {
    const p = o.provider ?? null;
    if (!order.includes(p)) order.push(p);
  }
  if (order.length <= 1) return options.length === 0 ? [] : [{ provider: null, options: [...options] }];
  return order.map((p) => ({ provider: p, options: options.filter((o) => (o.provider ?? null) === p) }));
}

// ---------------------------------------------------------------------------------------------
// The chat menu.

type MenuAction = "copy-markdown" | "copy-id" | "fork" | "review-worktree" | "pin" | "archive" | "delete";

interface MenuItem {
  action: MenuAction;
  label: string;
  disabled: boolean;
  hint?: string;
  danger?: boolean;
}

export interface MenuContext {
  hasBlocks: boolean;
  narrow: boolean;
  canFork: boolean;
  offline: boolean;
  forking: boolean;
  workspacePath: string | null;
  branch: string | null;
  pinned: boolean;
  archiveHint: string;
}

export function chatMenu(c: MenuContext): MenuItem[] {
  const items: MenuItem[] = [];
  if (c.hasBlocks) items.push({ action: "copy-markdown", label: "Copy as Markdown", disabled: false });
  if (!c.narrow) items.push({ action: "copy-id", label: "Copy chat ID", disabled: false });
  if (c.canFork) items.push({ action: "fork", label: "Fork chat", disabled: c.offline || c.forking });
  if (c.workspacePath && c.branch) {
    items.push({ action: "review-worktree", label: `Review worktree (${c.branch})`, disabled: false });
  }
  items.push({ action: "pin", label: c.pinned ? "Unpin chat" : "Pin chat", disabled: c.offline });
  items.push({ action: "archive", label: "Archive chat", disabled: c.offline, hint: c.archiveHint });
  items.push({ action: "delete", label: "Delete chat", disabled: c.offline, danger: true });
  return items;
}
