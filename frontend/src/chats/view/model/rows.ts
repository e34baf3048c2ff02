// The rows of a chat's transcript list: the display blocks, the message being sent, and the
// working line; the gap after each row; and the head line and body of each detail row.
import { addToRun, blockStartMs, firstLineOf, reasoningText, type RunTiming } from "../../model/blockText";
import type { TranscriptBlock } from "../../model/blocks";
import { collabCallLabel, collabTool, type ChatLookup } from "../../model/collab";
import { isObj, type Json } from "../../model/json";
import { ChunkList } from "../../model/chunkList";
import { unreadableItemType, type SessionTimeline, type TimelineEntry } from "../../model/timeline";
import { newerAppText, parseApprovalRequest, subjectLine } from "./approval";

export interface PendingMessage {
  key: string;
  content: unknown[];
  sentAtMs: number;
}

export type TranscriptRow =
  | { kind: "block"; key: string; block: TranscriptBlock }
  | { kind: "working"; key: string; label: string }
  /** The time a run of work took, after the run; `endMs` null while it is still going on. */
  | { kind: "elapsed"; key: string; startMs: number; endMs: number | null };

export type ElapsedRow = Extract<TranscriptRow, { kind: "elapsed" }>;

/** The kind a row is drawn as: a block's kind, or the row's own. */
export const rowKind = (row: TranscriptRow): string => (row.kind === "block" ? row.block.kind : row.kind);

/** The working line's key: one that no block key can take. */
const workingKey = "__working__";

/** The working line's label: "Thinking", or the first line of a reasoning item that is the last block. */
export function workingLabel(last: TranscriptBlock | undefined): string {
  const entry = last?.kind === "detail" ? last.entry : last?.kind === "activity" ? last.details[last.details.length - 1]?.entry : undefined;
  if (entry?.kind === "item" && entry.payload.type === "reasoning") {
    const line = firstLineOf(typeof entry.payload.summary === "string" ? entry.payload.summary : "")
      || firstLineOf(typeof entry.payload.detail === "string" ? entry.payload.detail : "");
    if (line !== "") return line;
  }
  return "Thinking";
}

/** The rows of a transcript, kept so that the next derivation redoes only the changed end. */
export interface RowDerivation {
  blocks: ChunkList<TranscriptBlock>;
  /** One row per block, and an elapsed row after a run of work that took at least a second. */
  blockRows: ChunkList<TranscriptRow>;
  /** The block rows, then the pending message and the working line when there are any. */
  rows: ChunkList<TranscriptRow>;
  /** Per block: for work, the run it is in as far as this block; null for other blocks. */
  runs: ChunkList<RunSoFar | null>;
  pending: PendingMessage | null;
  running: boolean;
  working: TranscriptRow | null;
}

/** A run of work up to some block: its first block and its timing that far. */
export interface RunSoFar {
  first: TranscriptBlock;
  timing: RunTiming;
}

// A block's row is made once, so that an unchanged block keeps an unchanged row.
const rowOfBlock = new WeakMap<TranscriptBlock, TranscriptRow>();
function blockRow(b: TranscriptBlock): TranscriptRow {
  let r = rowOfBlock.get(b);
  if (!r) {
    r = { kind: "block", key: b.key, block: b };
    rowOfBlock.set(b, r);
  }
  return r;
}

const isWorkRun = (b: TranscriptBlock | undefined): boolean => b?.kind === "activity" || b?.kind === "edits";

/**
 * The elapsed row after the run of work `run`, followed by `next` (none at the end): only with
 * known timing, not before a "Worked for" row, and only for a second or more; the span ends at
 * the next row's start when that is later, and is open at the end of a running chat.
 */
function elapsedAfter(
  run: RunSoFar, next: TranscriptBlock | undefined, running: boolean, before?: ReadonlyMap<string, TranscriptRow>,
): ElapsedRow | null {
  const t = run.timing;
  if (next?.kind === "worked" || t === null || t === "untimed") return null;
  let endMs: number | null = t.endMs;
  if (next) {
    const nextStart = blockStartMs(next);
    if (nextStart !== undefined && nextStart > t.endMs) endMs = nextStart;
  } else if (running) {
    endMs = null;
  }
  if (endMs !== null && endMs - t.startMs < 1000) return null;
  const key = `elapsed-${run.first.key}`;
  // The row keeps its identity while its times stay the same.
  const kept = before?.get(key);
  if (kept?.kind === "elapsed" && kept.startMs === t.startMs && kept.endMs === endMs) return kept;
  return { kind: "elapsed", key, startMs: t.startMs, endMs };
}

/**
 * Pushes the rows of blocks `from`.. and the run of each work block; `carried` is the run of work
 * that block `from - 1` ends (null when it is no work), so that a run is never walked again
 * when only what follows it changed.
 */
function pushRows(
  d: { push(r: TranscriptRow): void }, runs: { push(r: RunSoFar | null): void }, blocks: ChunkList<TranscriptBlock>, from: number,
  running: boolean, before: ReadonlyMap<string, TranscriptRow> | undefined, carried: RunSoFar | null,
) {
  let run = carried;
  const close = (next: TranscriptBlock | undefined) => {
    const e = run ? elapsedAfter(run, next, running, before) : null;
    if (e) d.push(e);
    run = null;
  };
  if (!isWorkRun(blocks.get(from))) close(blocks.get(from));
  for (let i = from; i < blocks.length; i += 1) {
    const b = blocks.get(i) as TranscriptBlock;
    d.push(blockRow(b));
    if (!isWorkRun(b)) {
      runs.push(null);
      continue;
    }
    run = { first: run?.first ?? b, timing: addToRun(run?.timing ?? null, b) };
    runs.push(run);
    const next = blocks.get(i + 1);
    if (!isWorkRun(next)) close(next);
  }
}

/** Where the rows of block `at` begin in the previous rows: counted from the end, over the changed part only. */
function rowsBefore(prev: RowDerivation, at: number): number {
  let blocksLeft = prev.blocks.length - at;
  let r = prev.blockRows.length;
  while (blocksLeft > 0 && r > 0) {
    r -= 1;
    if (prev.blockRows.get(r)?.kind === "block") blocksLeft -= 1;
  }
  return r;
}

/** The elapsed rows from row `from` on, by key: those made again may be the same as before. */
function elapsedRowsFrom(rows: ChunkList<TranscriptRow>, from: number): Map<string, TranscriptRow> {
  const out = new Map<string, TranscriptRow>();
  for (let r = from; r < rows.length; r += 1) {
    const x = rows.get(r);
    if (x?.kind === "elapsed") out.set(x.key, x);
  }
  return out;
}

function blockRowsOf(
  blocks: ChunkList<TranscriptBlock>, running: boolean, prev: RowDerivation | undefined,
): { blockRows: ChunkList<TranscriptRow>; runs: ChunkList<RunSoFar | null> } {
  const low = prev ? blocks.changedSince(prev.blocks) : undefined;
  if (!prev || low === undefined) {
    const d = ChunkList.empty<TranscriptRow>().edit();
    const runs = ChunkList.empty<RunSoFar | null>().edit();
    pushRows(d, runs, blocks, 0, running, prev ? elapsedRowsFrom(prev.blockRows, 0) : undefined, null);
    return { blockRows: d.finish(), runs: runs.finish() };
  }
  // Rows from the first changed block on are made again, and the elapsed row of the run that
  // ends before it (the changed block may extend the run, or start the next row): the run is
  // carried on from its record, not walked again. With no block changed, that is the last run
  // (running decides whether its span is open).
  let cut = rowsBefore(prev, low);
  if (prev.blockRows.get(cut - 1)?.kind === "elapsed") cut -= 1;
  const d = prev.blockRows.head(cut).edit();
  const runs = prev.runs.head(low).edit();
  pushRows(d, runs, blocks, low, running, elapsedRowsFrom(prev.blockRows, cut), prev.runs.get(low - 1) ?? null);
  return { blockRows: d.finish(), runs: runs.finish() };
}

/**
 * The list's rows: blocks (with elapsed rows after runs of work), the pending message as a last
 * user block, then the working line while running. With the previous derivation, only the blocks
 * changed since it are looked at.
 */
export function deriveRows(
  blocks: ChunkList<TranscriptBlock>, pending: PendingMessage | null, running: boolean, prev?: RowDerivation,
): RowDerivation {
  if (prev && prev.blocks === blocks && prev.pending === pending && prev.running === running) return prev;
  const { blockRows, runs } = blockRowsOf(blocks, running, prev);
  const last = blocks.get(blocks.length - 1);
  const answering = last?.kind === "agent" && last.streaming;
  let working: TranscriptRow | null = null;
  if ((running || pending) && !answering) {
    const label = workingLabel(last);
    working = prev?.working?.kind === "working" && prev.working.label === label ? prev.working : { kind: "working", key: workingKey, label };
  }
  let rows = blockRows;
  if (pending || working) {
    const d = blockRows.edit();
    if (pending) {
      const kept = prev?.pending === pending ? prev.rows.get(prev.blockRows.length) : undefined;
      d.push(kept ?? { kind: "block", key: pending.key, block: { kind: "user", key: pending.key, content: pending.content, sentAtMs: pending.sentAtMs } });
    }
    if (working) d.push(working);
    rows = d.finish();
  }
  return { blocks, blockRows, runs, pending, rows, running, working };
}

const railKinds = new Set(["activity", "edits", "worked", "working", "elapsed"]);

/** Whether a row sits on the work rail (activity, edits, worked, working, elapsed). */
function onRail(row: TranscriptRow | undefined): boolean {
  return row !== undefined && railKinds.has(rowKind(row));
}

/** Space after a row: 24 after the last, none between two rail rows, 22 otherwise. */
export function rowGap(row: TranscriptRow, next: TranscriptRow | undefined): number {
  if (!next) return 24;
  return onRail(row) && onRail(next) ? 0 : 22;
}

/** The composer's line about waiting approvals: "1 approval waiting in the chat." */
export function accessDetail(waiting: number): string | null {
  if (waiting <= 0) return null;
  return `${waiting} ${waiting === 1 ? "approval" : "approvals"} waiting in the chat.`;
}

/** Approvals in the timeline that have no resolution yet: a look at each approval, not at every entry. */
export function waitingApprovals(t: Pick<SessionTimeline, "approvalPos" | "entryList">): number {
  let n = 0;
  for (const at of t.approvalPos.values()) {
    const e = t.entryList.get(at);
    if (e?.kind === "approval" && e.resolution === undefined) n += 1;
  }
  return n;
}

interface SendTexts {
  hint: string;
  placeholder: string;
}

/** The send button's hint and the box's placeholder. */
export function sendTexts(o: {
  destination?: string | null;
  running: boolean;
  canSteer: boolean;
  commandBetweenTurns?: boolean;
  agentName?: string | null;
  placeholder?: string | null;
}): SendTexts {
  const agent = o.agentName || "the agent";
  if (o.destination) return { hint: `Send to ${o.destination}`, placeholder: `Message ${o.destination}…` };
  const base = o.running && o.canSteer ? `Steer ${agent}…` : o.running ? "Queue a message…" : o.placeholder || `Reply to ${agent}…`;
  if (o.running && o.commandBetweenTurns) return { hint: "Runs when the turn ends", placeholder: base };
  if (o.running && o.canSteer) return { hint: "Steer", placeholder: base };
  if (o.running) return { hint: "Queue for the next turn", placeholder: base };
  return { hint: "Send", placeholder: base };
}

export type DetailTone = "plain" | "approval" | "running" | "failed" | "error";

export interface DetailView {
  head: string;
  /** A dimmed second part of the head (a command's first output line). */
  sub: string;
  /** Monospaced head (commands). */
  mono: boolean;
  body: { kind: "text"; text: string } | { kind: "output"; text: string } | { kind: "tool"; input: unknown; output: string }
    | { kind: "links"; links: Array<{ title: string; url: string }> } | { kind: "todos"; items: Array<{ text: string; done: boolean }> }
    | { kind: "steps"; steps: string[] } | { kind: "raw"; value: unknown }
    /** The request's card, read-only. */
    | { kind: "approval" } | null;
  tone: DetailTone;
  /** Drawn as a red (or tinted) block of its own rather than a head line. */
  block: "error" | "notice" | "notice-error" | null;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const baseName = (p: string): string => p.split(/[\\/]/).filter(Boolean).pop() ?? p;

function outputText(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === undefined || v === null) return "";
  try {
    return JSON.stringify(v, null, 2) ?? "";
  } catch {
    return String(v);
  }
}

function view(head: string, body: DetailView["body"], extra: Partial<DetailView> = {}): DetailView {
  return { head, sub: "", mono: false, body, tone: "plain", block: null, ...extra };
}

function toolHead(p: Json): { head: string; mono: boolean } {
  const pres = isObj(p.presentation) ? p.presentation : {};
  const input = isObj(p.input) ? p.input : {};
  const name = str(p.name) || str(p.tool) || "Tool";
  const kind = str(pres.kind) || str(p.kind);
  const file = str(input.path) || str(input.file_path) || str(pres.path);
  switch (kind) {
    case "read":
      return file ? { head: `Read ${baseName(file)}`, mono: false } : { head: name, mono: false };
    case "edit":
      return file ? { head: `Edited ${baseName(file)}`, mono: false } : { head: name, mono: false };
    case "search": {
      const q = str(input.query) || str(input.pattern) || str(pres.query);
      return q ? { head: `Searched “${q}”`, mono: false } : { head: name, mono: false };
    }
    case "fetch": {
      const u = str(input.url) || str(pres.url);
      return u ? { head: `Fetched ${u}`, mono: false } : { head: name, mono: false };
    }
    case "exec": {
      const c = str(input.command) || str(pres.command);
      return c ? { head: c, mono: true } : { head: name, mono: false };
    }
    default:
      return { head: name, mono: false };
  }
}

/** Head line, body and tone of one detail row; `lookup` names the chats collaboration calls target. */
export function detailView(e: TimelineEntry, lookup?: ChatLookup): DetailView | null {
  switch (e.kind) {
    case "notice":
      return view(e.message, null, { block: e.level === "error" ? "notice-error" : "notice" });
    case "turn": {
      if (e.status !== "failed") return null;
      const err = typeof e.error === "string" ? e.error : isObj(e.error) && typeof e.error.message === "string" ? e.error.message : "";
      return view(err ? `Turn failed: ${err}` : "Turn failed", null, { block: "error" });
    }
    case "approval": {
      const r = parseApprovalRequest(e.request);
      const subject = r ? subjectLine(r.subject) : "approval";
      return view(e.resolution ? `${subject} · ${e.resolution}` : subject || "Approval", r ? { kind: "approval" } : null, { tone: "approval" });
    }
    case "unknown":
      return view(newerAppText(e.method), { kind: "raw", value: e.raw });
    case "agent_message":
      return null;
    case "item":
      break;
  }
  const p = e.payload;
  switch (p.type) {
    case "command_exec": {
      const out = str(p.output);
      return view(str(p.command), out === "" ? null : { kind: "output", text: out }, { sub: firstLineOf(out), mono: true });
    }
    case "reasoning": {
      const text = reasoningText(p);
      if (text === "") return null;
      const first = firstLineOf(text);
      return view(first, text.trim() === first ? null : { kind: "text", text });
    }
    case "tool_call": {
      const output = outputText(p.output);
      const body: DetailView["body"] = { kind: "tool", input: p.input, output };
      const tool = collabTool(p);
      if (tool && tool !== "dispatch") return view(collabCallLabel(p, e.streaming, lookup) ?? str(p.name), body);
      const pres = isObj(p.presentation) ? p.presentation : {};
      if (str(p.kind) === "task" || str(pres.kind) === "task") {
        const label = str(pres.task_label) || str(p.name);
        const line = firstLineOf(output);
        return view(`Sub-agent ${label}`.trim(), body, {
          sub: line,
          tone: e.streaming ? "running" : p.status === "failed" || p.error ? "failed" : "plain",
        });
      }
      const h = toolHead(p);
      return view(h.head, body, { mono: h.mono });
    }
    case "web_search": {
      const results = Array.isArray(p.results) ? p.results : [];
      const links = results.filter(isObj).map((r) => ({ title: str(r.title), url: str(r.url) })).filter((l) => l.url !== "" || l.title !== "");
      return view(`Searched “${str(p.query)}”`, links.length === 0 ? { kind: "text", text: "no results" } : { kind: "links", links });
    }
    case "todo_list": {
      const raw = Array.isArray(p.items) ? p.items : [];
      const items = raw.filter(isObj).map((i) => ({ text: str(i.text) || str(i.content) || str(i.title), done: i.done === true || i.status === "completed" || i.completed === true }));
      return view(`Updated todos (${items.filter((i) => i.done).length}/${items.length})`, { kind: "todos", items });
    }
    case "plan": {
      const raw = Array.isArray(p.steps) ? p.steps : [];
      const steps = raw.map((s) => (typeof s === "string" ? s : isObj(s) ? str(s.step) || str(s.text) || str(s.title) : ""));
      return view(`Proposed a plan (${steps.length} steps)`, { kind: "steps", steps });
    }
    case "error":
      return view(str(p.message) || "Error", null, { block: "error" });
    case unreadableItemType:
      return view(`This item could not be read (kind: ${str(p.claimed_type)}).`, { kind: "raw", value: p.raw });
    default:
      return view(newerAppText(str(p.type) || "unknown"), { kind: "raw", value: p });
  }
}

/** The chat's state: the attention store's activity, else the timeline's, else the meta's, else idle. */
export function chatState(activity: string | null | undefined, timeline: string | null, meta: Json | null): string {
  return activity || timeline || (meta && typeof meta.state === "string" ? meta.state : "") || "idle";
}
