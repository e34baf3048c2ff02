// Inline mentions of the composer: the reference kinds and their tokens, finding the query
// typed after "@" or "#", inserting mentions, keeping them in step with edits, validating
// stored drafts, routing a message by its first target, and the draft's undo history.
import { isObj, type Json } from "./json";

export interface FileReference { type: "file_reference"; path: string; workspace_path: string }
export interface IssueReference {
  type: "issue_reference"; provider: "github" | "linear"; key: string; url: string; title: string; text: string; fetched_at_ms: number;
}
export interface SlackReference {
  type: "slack_reference"; url: string; channel: string; title: string; text: string; message_count: number; fetched_at_ms: number;
}
export interface ChatReference {
  type: "chat_reference"; handle: string; session_id: string; title: string; agent_id: string; machine_name: string; text: string; fetched_at_ms: number;
}
export interface AgentTarget { type: "agent_target"; agent_id: string; display_name: string; machine?: string | null; machine_name?: string | null }
export interface ChatTarget { type: "chat_target"; handle: string; session_id: string; title: string }

export type MentionReference = FileReference | IssueReference | SlackReference | ChatReference | AgentTarget | ChatTarget;

export interface ComposerMention {
  start: number;
  end: number;
  token: string;
  hostId: string;
  reference: MentionReference;
}

const isTarget = (r: MentionReference): r is AgentTarget | ChatTarget => r.type === "agent_target" || r.type === "chat_target";

/** White space collapsed and trimmed; above 48 characters cut to 47 and "…". */
function shortTitle(title: string): string {
  const t = title.replace(/\s+/g, " ").trim();
  return t.length > 48 ? `${t.slice(0, 47).trimEnd()}…` : t;
}

const needsQuoting = (path: string) => /[\s@"`]/.test(path);

function mentionToken(r: MentionReference): string {
  switch (r.type) {
    case "file_reference":
      return needsQuoting(r.path) ? `@${JSON.stringify(r.path)}` : `@${r.path}`;
    case "issue_reference": {
      const t = shortTitle(r.title);
      return t === "" ? r.key : `${r.key} ${t}`;
    }
    case "slack_reference": {
      const t = shortTitle(r.title);
      return t === "" ? `Slack ${r.channel}` : `Slack ${r.channel}: ${t}`;
    }
    case "chat_reference":
    case "chat_target":
      return `@${JSON.stringify(shortTitle(r.title) || "Untitled chat")}`;
    case "agent_target":
      return r.machine_name ? `@${r.display_name} on ${r.machine_name}` : `@${r.display_name}`;
  }
}

// ---------------------------------------------------------------------------------------------
// The query at the caret.

interface MentionQuery {
  trigger: "@" | "#";
  start: number;
  end: number;
  query: string;
}

const opener = (ch: string | undefined) => ch === undefined || /\s/.test(ch) || ch === "(" || ch === "[" || ch === "{";
const plainChar = (ch: string) => !/\s/.test(ch) && ch !== "@" && ch !== '"' && ch !== "`";

export function findQuery(text: string, caret: number, mentions: readonly ComposerMention[] = []): MentionQuery | null {
  if (mentions.some((m) => caret > m.start && caret < m.end)) return null;
  const before = text.slice(0, caret);
  // "@" query: scan back to the "@" that starts it.
  for (let i = before.length - 1; i >= 0; i -= 1) {
    const ch = before[i] as string;
    if (ch === "\n") break;
    if (ch !== "@") continue;
    if (!opener(before[i - 1])) break;
    const typed = before.slice(i + 1);
    if (typed.startsWith('"')) {
      const inner = typed.slice(1);
      if (/["\n]/.test(inner)) break;
      // The range extends to the closing quote or the end of the line, stepping over escapes.
      let j = caret;
      while (j < text.length && text[j] !== "\n") {
        if (text[j] === "\\") {
          j += 2;
          continue;
        }
        if (text[j] === '"') {
          j += 1;
          break;
        }
        j += 1;
      }
      return { trigger: "@", start: i, end: Math.min(j, text.length), query: inner };
    }
    if (![...typed].every(plainChar)) break;
    let j = caret;
    while (j < text.length && plainChar(text[j] as string)) j += 1;
    return { trigger: "@", start: i, end: j, query: typed };
  }
  const m = /(^|[\s([{])#([\w.-]*)$/.exec(before);
  if (m) {
    const start = before.length - (m[2] as string).length - 1;
    let j = caret;
    while (j < text.length && /[\w.-]/.test(text[j] as string)) j += 1;
    return { trigger: "#", start, end: j, query: m[2] as string };
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// Editing.

/** Mentions after an edit from `before` to `after`: shifted, or dropped when the edit touched them. */
export function shiftMentions(before: string, after: string, mentions: readonly ComposerMention[]): ComposerMention[] {
  let p = 0;
  const max = Math.min(before.length, after.length);
  while (p < max && before[p] === after[p]) p += 1;
  let s = 0;
  while (s < max - p && before[before.length - 1 - s] === after[after.length - 1 - s]) s += 1;
  const oldEnd = before.length - s;
  const delta = after.length - before.length;
  const out: ComposerMention[] = [];
  for (const m of mentions) {
    let moved: ComposerMention | null = null;
    if (m.end <= p) moved = m;
    else if (m.start >= oldEnd) moved = { ...m, start: m.start + delta, end: m.end + delta };
    if (moved && after.slice(moved.start, moved.end) === moved.token) out.push(moved);
  }
  return out;
}

interface DraftState {
  text: string;
  mentions: ComposerMention[];
  caret: number;
}

const byStart = (a: ComposerMention, b: ComposerMention) => a.start - b.start;

/** Replaces the range with the reference's token and a space. */
export function insertMention(d: DraftState, range: { start: number; end: number }, hostId: string, reference: MentionReference): DraftState {
  const token = mentionToken(reference);
  const text = `${d.text.slice(0, range.start)}${token} ${d.text.slice(range.end)}`;
  const kept = shiftMentions(d.text, text, d.mentions).filter((m) => m.end <= range.start || m.start >= range.start + token.length + 1);
  const mention: ComposerMention = { start: range.start, end: range.start + token.length, token, hostId, reference };
  return { text, mentions: [...kept, mention].sort(byStart), caret: range.start + token.length + 1 };
}

/** Inserts at a position without a query (a pick from a menu), after a space when needed. */
export function insertMentionAt(d: DraftState, at: number, hostId: string, reference: MentionReference): DraftState {
  const prev = d.text[at - 1];
  if (at > 0 && prev !== undefined && !/\s/.test(prev)) {
    const spaced = `${d.text.slice(0, at)} ${d.text.slice(at)}`;
    const shifted = shiftMentions(d.text, spaced, d.mentions);
    return insertMention({ text: spaced, mentions: shifted, caret: at + 1 }, { start: at + 1, end: at + 1 }, hostId, reference);
  }
  return insertMention(d, { start: at, end: at }, hostId, reference);
}

/** The first draft, a newline when needed, then the second with its mentions moved. */
export function joinDrafts(a: { text: string; mentions: ComposerMention[] }, b: { text: string; mentions: ComposerMention[] }) {
  const sep = a.text !== "" && b.text !== "" && !a.text.endsWith("\n") && !b.text.startsWith("\n") ? "\n" : "";
  const shift = a.text.length + sep.length;
  return {
    text: a.text + sep + b.text,
    mentions: [...a.mentions, ...b.mentions.map((m) => ({ ...m, start: m.start + shift, end: m.end + shift }))],
  };
}

// ---------------------------------------------------------------------------------------------
// Validation of stored mentions.

const isText = (v: unknown): v is string => typeof v === "string";
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const textOrNone = (v: unknown) => v === undefined || v === null || typeof v === "string";

function validReference(r: unknown): r is MentionReference {
  if (!isObj(r)) return false;
  switch (r.type) {
    case "file_reference":
      return isText(r.path) && isText(r.workspace_path);
    case "issue_reference":
      return (r.provider === "github" || r.provider === "linear") && isText(r.key) && isText(r.url) && isText(r.title) && isText(r.text) && isNum(r.fetched_at_ms);
    case "slack_reference":
      return isText(r.url) && isText(r.channel) && isText(r.title) && isText(r.text) && isNum(r.message_count) && isNum(r.fetched_at_ms);
    case "chat_reference":
      return isText(r.handle) && isText(r.session_id) && isText(r.title) && isText(r.agent_id) && isText(r.machine_name) && isText(r.text) && isNum(r.fetched_at_ms);
    case "agent_target":
      return isText(r.agent_id) && isText(r.display_name) && textOrNone(r.machine) && textOrNone(r.machine_name);
    case "chat_target":
      return isText(r.handle) && isText(r.session_id) && isText(r.title);
    default:
      return false;
  }
}

export function validateMentions(text: string, stored: unknown): ComposerMention[] {
  if (!Array.isArray(stored)) return [];
  const out: ComposerMention[] = [];
  for (const m of stored) {
    if (!isObj(m)) continue;
    const { start, end, token, hostId, reference } = m;
    if (!Number.isInteger(start) || !Number.isInteger(end)) continue;
    const s = start as number;
    const e = end as number;
    if (s < 0 || e <= s || e > text.length || !isText(token) || text.slice(s, e) !== token || !isText(hostId)) continue;
    if (!validReference(reference)) continue;
    const rebuilt = mentionToken(reference);
    const ok = rebuilt === token || (reference.type === "file_reference" && token === `@${JSON.stringify(reference.path)}`);
    if (!ok) continue;
    out.push({ start: s, end: e, token, hostId, reference });
  }
  return out.sort(byStart);
}

// ---------------------------------------------------------------------------------------------
// Routing by target.

/** The text with the first occurrence of the token removed, spaces collapsed, trimmed. */
function removeToken(text: string, token: string): string {
  const i = text.indexOf(token);
  const without = i < 0 ? text : text.slice(0, i) + text.slice(i + token.length);
  return without.replace(/[ \t]{2,}/g, " ").trim();
}

type TargetRoute =
  | { kind: "dispatch"; agent_id: string; display_name: string; machine: string | null; machine_name: string | null; prompt: string }
  | { kind: "send"; to: string; text: string; title: string }
  | null;

/** Where a message goes when its first mention is a target. */
export function routeByTarget(parts: readonly unknown[], mentions: readonly ComposerMention[]): TargetRoute {
  const first = [...mentions].sort(byStart)[0];
  if (!first || !isTarget(first.reference)) return null;
  const text = parts
    .filter((p): p is Json => isObj(p) && p.type === "text" && typeof p.text === "string")
    .map((p) => p.text as string)
    .join("\n");
  const rest = removeToken(text, first.token);
  const r = first.reference;
  if (r.type === "agent_target") {
    return { kind: "dispatch", agent_id: r.agent_id, display_name: r.display_name, machine: r.machine ?? null, machine_name: r.machine_name ?? null, prompt: rest };
  }
  return { kind: "send", to: r.handle, text: rest, title: r.title };
}

/** The message parts a draft sends: its text and its context references (never its targets). */
export function draftParts(text: string, mentions: readonly ComposerMention[]): unknown[] {
  const parts: unknown[] = [];
  if (text.trim() !== "") parts.push({ type: "text", text });
  for (const m of mentions) if (!isTarget(m.reference)) parts.push(m.reference);
  return parts;
}

// ---------------------------------------------------------------------------------------------
// Draft history.

interface HistoryEntry {
  text: string;
  mentions: ComposerMention[];
  selectionStart?: number;
  selectionEnd?: number;
}

const historyLimit = 100;

export class DraftHistory {
  #entries: HistoryEntry[];
  #at = 0;

  constructor(first: HistoryEntry = { text: "", mentions: [] }) {
    this.#entries = [first];
  }

  get current(): HistoryEntry {
    return this.#entries[this.#at] as HistoryEntry;
  }

  get size(): number {
    return this.#entries.length;
  }

  push(e: HistoryEntry): void {
    this.#entries = this.#entries.slice(0, this.#at + 1);
    this.#entries.push(e);
    while (this.#entries.length > historyLimit) this.#entries.shift();
    this.#at = this.#entries.length - 1;
  }

  undo(): HistoryEntry | null {
    if (this.#at === 0) return null;
    this.#at -= 1;
    return this.current;
  }

  redo(): HistoryEntry | null {
    if (this.#at >= this.#entries.length - 1) return null;
    this.#at += 1;
    return this.current;
  }

  recordSelection(start: number, end: number): void {
    this.#entries[this.#at] = { ...this.current, selectionStart: start, selectionEnd: end };
  }

  reset(e: HistoryEntry): void {
    this.#entries = [e];
    this.#at = 0;
  }
}
