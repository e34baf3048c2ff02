// Texts derived from display blocks: message text, durations, reasoning captions, the Markdown
// export of a chat and find-in-chat.
import { entryTiming, mergeTiming, type TranscriptBlock, type Timing } from "./blocks";
import { isObj, type Json } from "./json";
import { markdownShownText } from "./markdownText";
import type { AgentMessageEntry, TimelineEntry } from "./timeline";

/** Whole seconds as "1 hour 2 minutes 3 seconds"; "0 seconds" when nothing else is there. */
export function durationText(ms: number): string {
  const total = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const part = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;
  const parts: string[] = [];
  if (h > 0) parts.push(part(h, "hour"));
  if (m > 0) parts.push(part(m, "minute"));
  if (s > 0 || parts.length === 0) parts.push(part(s, "second"));
  return parts.join(" ");
}

/** The text of message content parts, one part a line unless another separator is asked. */
function messageText(content: readonly unknown[], attachments = false, separator = "\n"): string {
  const out: string[] = [];
  for (const part of content) {
    if (!isObj(part)) continue;
    switch (part.type) {
      case "text": {
        const t = typeof part.text === "string" ? part.text : "";
        if (t.trim() !== "" || attachments) out.push(t);
        break;
      }
      case "issue_reference":
        out.push(`${String(part.key ?? "")} ${String(part.title ?? "")}`);
        break;
      case "slack_reference":
        out.push(`Slack ${String(part.channel ?? "")}: ${String(part.title ?? "")}`);
        break;
      case "chat_reference":
        out.push(`@${String(part.title ?? "")}`);
        break;
      case "file_reference":
        if (attachments) out.push(String(part.path ?? ""));
        break;
      default:
        if (attachments) out.push("[image]");
    }
  }
  return out.join(separator);
}

const trimmed = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

export function reasoningText(p: Json): string {
  return [trimmed(p.summary), trimmed(p.detail)].filter((s) => s !== "").join("\n\n");
}

export function firstLineOf(s: string): string {
  for (const l of s.split("\n")) if (l.trim() !== "") return l.trim();
  return "";
}

/** A run's timing so far: its span (null while no piece of work had one yet), or "untimed"
 * once a piece of work had none. */
export type RunTiming = Timing | null | "untimed";

/** The timing of a run with one more block at its end. */
export function addToRun(t: RunTiming, b: TranscriptBlock): RunTiming {
  if (t === "untimed") return t;
  if (b.kind === "activity") {
    let out: Timing | null = t;
    for (const d of b.details) {
      const dt = entryTiming(d.entry);
      if (!dt) return "untimed";
      out = mergeTiming(out, dt);
    }
    return out;
  }
  if (b.kind === "edits") return b.timing ? mergeTiming(t, b.timing) : "untimed";
  return t;
}

export function blockStartMs(b: TranscriptBlock): number | undefined {
  switch (b.kind) {
    case "agent":
      return b.startedAtMs;
    case "worked":
      return b.endedAtMs;
    case "detail":
    case "child":
    case "agent_message":
      return entryTiming(b.entry)?.startMs;
    default:
      return undefined;
  }
}

const participantName = (p: Json): string => {
  const name = typeof p.display_name === "string" && p.display_name !== ""
    ? p.display_name
    : typeof p.agent_name === "string" && p.agent_name !== ""
      ? p.agent_name
      : typeof p.agent_id === "string" && p.agent_id !== ""
        ? p.agent_id
        : "Agent";
  const title = typeof p.title === "string" && p.title !== "" ? ` — “${p.title}”` : "";
  return name + title;
};

function agentMessageMarkdown(e: AgentMessageEntry): string {
  const out = e.direction === "out";
  const other = out ? e.to : e.from;
  return `> **${out ? "To " : ""}${participantName(other)}**: ${e.text.split("\n").join("\n> ")}`;
}

/** The chat as Markdown: a title paragraph and one paragraph per block that has text. */
export function chatMarkdown(title: string, blocks: readonly TranscriptBlock[]): string {
  const paras = [`# ${title}`];
  for (const b of blocks) {
    switch (b.kind) {
      case "user":
        paras.push(`**You:** ${messageText(b.content, true)}`);
        break;
      case "agent":
        paras.push(messageText(b.content, true));
        break;
      case "edits": {
        const n = b.files.length;
        const lines = [`*Edited ${n} file${n === 1 ? "" : "s"} (+${b.added} \u2212${b.removed})*`];
        for (const f of b.files) lines.push(`- ${f.path} (+${f.added} \u2212${f.removed})`);
        paras.push(lines.join("\n"));
        break;
      }
      case "worked":
        paras.push(`*Worked for ${b.seconds}s*`);
        break;
      case "agent_message":
        paras.push(agentMessageMarkdown(b.entry));
        break;
      default:
        break;
    }
  }
  return `${paras.join("\n\n")}\n`;
}

// ---------------------------------------------------------------------------------------------
// Find in chat.

const json = (v: unknown): string => {
  try {
    return JSON.stringify(v) ?? "";
  } catch {
    return "";
  }
};
const str = (v: unknown): string => (typeof v === "string" ? v : "");

function itemSearchText(p: Json): string[] {
  switch (p.type) {
    case "user_message":
    case "agent_message":
      return [messageText(Array.isArray(p.content) ? p.content : [])];
    case "reasoning":
      return [str(p.summary), str(p.detail)];
    case "command_exec":
      return [str(p.command), str(p.cwd), str(p.output)];
    case "file_change":
      return [str(p.path), isObj(p.diff) ? str(p.diff.unified) : str(p.diff)];
    case "tool_call":
      return [str(p.name), json(p.presentation), json(p.input), str(p.output)];
    case "web_search": {
      const lines = [str(p.query)];
      for (const r of Array.isArray(p.results) ? p.results : []) if (isObj(r)) lines.push(str(r.title), str(r.url));
      return lines;
    }
    case "todo_list":
      return (Array.isArray(p.items) ? p.items : []).map((i) => (isObj(i) ? str(i.text) : ""));
    case "plan":
      return (Array.isArray(p.steps) ? p.steps : []).map((i) => (isObj(i) ? str(i.text) : ""));
    case "error":
      return [str(p.message)];
    default:
      return [json(p)];
  }
}

function entrySearchText(e: TimelineEntry): string[] {
  switch (e.kind) {
    case "notice":
      return [e.message];
    case "turn":
      return [e.status, e.error === undefined ? "" : typeof e.error === "string" ? e.error : json(e.error)];
    case "approval":
      return [json(e.request.subject), str(e.request.reason), e.resolution ?? ""];
    case "unknown":
      return [e.method, json(e.raw)];
    case "agent_message":
      return [str(e.from.title), str(e.to.title), e.text];
    case "item":
      return itemSearchText(e.payload);
  }
}

/** The text that find-in-chat searches in one block. */
export function blockSearchText(b: TranscriptBlock): string {
  switch (b.kind) {
    case "user":
      return messageText(b.content);
    // What a reader sees of the agent's Markdown, not its source.
    case "agent":
      return markdownShownText(messageText(b.content));
    case "edits":
      return b.files.flatMap((f) => [f.path, f.diff]).join("\n");
    case "worked":
      return `Worked for ${b.seconds} seconds`;
    case "activity":
      return b.details.map((d) => entrySearchText(d.entry).join("\n")).join("\n");
    default:
      return entrySearchText(b.entry).join("\n");
  }
}

/**
 * Lower-cases a text and maps each position of the lower-cased form back to the text as
 * written (a few characters change length when lower-cased).
 */
function foldCase(s: string): { folded: string; origin: number[] } {
  let folded = "";
  const origin: number[] = [];
  let i = 0;
  for (const ch of s) {
    const low = ch.toLowerCase();
    for (let k = 0; k < low.length; k += 1) origin.push(i);
    folded += low;
    i += ch.length;
  }
  origin.push(i);
  return { folded, origin };
}

export interface FindMatch {
  key: string;
  occurrence: number;
}

/** Non-overlapping occurrences, as ranges of the text as written. */
export function occurrences(textAsWritten: string, query: string): Array<[number, number]> {
  const q = query.trim().toLowerCase();
  if (q === "") return [];
  const { folded, origin } = foldCase(textAsWritten);
  const out: Array<[number, number]> = [];
  let at = folded.indexOf(q);
  while (at >= 0) {
    out.push([origin[at] as number, origin[at + q.length] as number]);
    at = folded.indexOf(q, at + q.length);
  }
  return out;
}

/** Every match of the query in the blocks, in block order. A counts cache may be passed per query. */
export function findMatches(blocks: readonly TranscriptBlock[], query: string, counts?: WeakMap<TranscriptBlock, number>): FindMatch[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [];
  const out: FindMatch[] = [];
  for (const b of blocks) {
    let n = counts?.get(b);
    if (n === undefined) {
      n = occurrences(blockSearchText(b), q).length;
      counts?.set(b, n);
    }
    for (let k = 0; k < n; k += 1) out.push({ key: b.key, occurrence: k });
  }
  return out;
}

/** The next current match index, wrapping around; clamped to the matches. */
export function stepMatch(current: number, count: number, direction: 1 | -1): number {
  if (count <= 0) return 0;
  const c = Math.min(Math.max(current, 0), count - 1);
  return (c + direction + count) % count;
}
