// Display blocks of a transcript: the user's messages, the agent's answers, runs of file edits,
// "worked" markers after finished turns, messages between agents, sub-agent dispatches, and the
// remaining work folded into activity groups with a one-line summary. Long chats are derived
// incrementally from the timeline's record of the lowest changed entry; unchanged blocks keep
// their identity so that rows do not re-render.
import { ChunkList } from "./chunkList";
import { collabTool, isCompactCollabCall } from "./collab";
import { payloadLineCounts } from "./diffCounts";
import { isObj, type Json } from "./json";
import {
  type AgentMessageEntry, type ItemEntry, type TimelineEntry,
} from "./timeline";

export interface Timing {
  startMs: number;
  endMs: number;
}

export interface EditFile {
  path: string;
  added: number;
  removed: number;
  applied: boolean;
  diff: string;
  syntheticHunks: boolean;
}

export interface UserBlock { kind: "user"; key: string; content: unknown[]; sentAtMs?: number }
export interface AgentBlock { kind: "agent"; key: string; content: unknown[]; streaming: boolean; startedAtMs?: number }
export interface EditsBlock {
  kind: "edits"; key: string; files: EditFile[]; added: number; removed: number; turn: string | null; timing: Timing | null;
}
export interface WorkedBlock { kind: "worked"; key: string; seconds: number; endedAtMs: number }
export interface AgentMessageBlock { kind: "agent_message"; key: string; entry: AgentMessageEntry }
export interface ChildBlock { kind: "child"; key: string; entry: ItemEntry }
export interface DetailBlock { kind: "detail"; key: string; entry: TimelineEntry }
export interface ActivityBlock { kind: "activity"; key: string; label: string; details: DetailBlock[] }

export type TranscriptBlock =
  | UserBlock | AgentBlock | EditsBlock | WorkedBlock | AgentMessageBlock | ChildBlock | DetailBlock | ActivityBlock;

const knownItemTypes: ReadonlySet<string> = new Set([
  "user_message", "agent_message", "reasoning", "command_exec", "file_change", "tool_call", "web_search", "todo_list", "plan", "error",
]);

const contentOf = (p: Json): unknown[] => (Array.isArray(p.content) ? p.content : []);
const blank = (v: unknown): boolean => typeof v !== "string" || v.trim() === "";

// ---------------------------------------------------------------------------------------------
// Timing of entries.

export function entryTiming(e: TimelineEntry): Timing | null {
  switch (e.kind) {
    case "item": {
      const s = e.startedAtMs ?? e.endedAtMs;
      const f = e.endedAtMs ?? e.startedAtMs;
      return s === undefined || f === undefined ? null : { startMs: s, endMs: f };
    }
    case "approval":
      return e.requestedAtMs === undefined ? null : { startMs: e.requestedAtMs, endMs: e.resolvedAtMs ?? e.requestedAtMs };
    case "notice":
    case "agent_message":
      return e.atMs === undefined ? null : { startMs: e.atMs, endMs: e.atMs };
    default:
      return null;
  }
}

export function mergeTiming(a: Timing | null, b: Timing | null): Timing | null {
  if (!a) return b;
  if (!b) return a;
  return { startMs: Math.min(a.startMs, b.startMs), endMs: Math.max(a.endMs, b.endMs) };
}

// ---------------------------------------------------------------------------------------------
// Blocks from entries (before "worked" markers are placed and work is grouped).

function diffTextOf(p: Json): { diff: string; synthetic: boolean } {
  if (typeof p.diff === "string") return { diff: p.diff, synthetic: false };
  if (isObj(p.diff)) {
    return { diff: typeof p.diff.unified === "string" ? p.diff.unified : "", synthetic: p.diff.synthetic_hunks === true };
  }
  return { diff: "", synthetic: false };
}

function leftOut(e: TimelineEntry): boolean {
  if (e.kind === "agent_message") return e.direction === "out" && e.report;
  if (e.kind !== "item") return false;
  const p = e.payload;
  if (p.type === "reasoning") return blank(p.summary) && blank(p.detail);
  return isCompactCollabCall(p);
}

/** Whether the entry's block starts a stretch of its own (a restart point of the derivation). */
const startsOwnBlock = (b: TranscriptBlock): boolean => b.kind === "user" || b.kind === "agent" || b.kind === "agent_message";

/**
 * Where a failed turn's failure is drawn: after the last item of the turn in the run of entries
 * that follows the turn's own (its items, and approvals, notices and unknown entries among them).
 * A turn starts before its work, and may start before its prompt; it fails at its end.
 */
function failureAt(entries: ChunkList<TimelineEntry>, at: number, turnId: string): number {
  let last = at;
  for (let j = at + 1; j < entries.length; j += 1) {
    const e = entries.get(j) as TimelineEntry;
    if (e.kind === "item") {
      if (e.turn !== turnId) break;
      last = j;
    } else if (e.kind === "turn" || e.kind === "agent_message") {
      break;
    }
  }
  return last;
}

interface RawBlocks {
  blocks: TranscriptBlock[];
  /** Blocks drawn between a failed turn's entry and its failure: no derivation restarts there. */
  held: Set<string>;
}

function rawBlocks(entries: ChunkList<TimelineEntry>, from: number): RawBlocks {
  const out: TranscriptBlock[] = [];
  const held = new Set<string>();
  // Failures waiting for the end of their turn: the entry after which each is drawn, and where
  // the blocks drawn before it began.
  let failures: Array<{ after: number; from: number; block: DetailBlock }> = [];
  const placeFailures = (upTo: number) => {
    if (failures.length === 0) return;
    for (const f of failures) {
      if (f.after >= upTo) continue;
      for (let k = f.from; k < out.length; k += 1) held.add((out[k] as TranscriptBlock).key);
      out.push(f.block);
    }
    failures = failures.filter((f) => f.after >= upTo);
  };
  for (let i = from; i < entries.length; i += 1) {
    placeFailures(i);
    const e = entries.get(i) as TimelineEntry;
    if (leftOut(e)) continue;
    if (e.kind === "item") {
      const p = e.payload;
      if (p.type === "file_change") {
        const { diff, synthetic } = diffTextOf(p);
        const counts = payloadLineCounts(p, diff);
        const file: EditFile = {
          path: typeof p.path === "string" ? p.path : "",
          added: counts.added,
          removed: counts.removed,
          applied: p.applied !== false,
          diff,
          syntheticHunks: synthetic,
        };
        const last = out[out.length - 1];
        if (last && last.kind === "edits") {
          last.files.push(file);
          last.added += file.added;
          last.removed += file.removed;
          last.timing = mergeTiming(last.timing, entryTiming(e));
          if (last.turn === null) last.turn = e.turn;
        } else {
          out.push({
            kind: "edits", key: e.key, files: [file], added: file.added, removed: file.removed, turn: e.turn, timing: entryTiming(e),
          });
        }
        continue;
      }
      if (p.type === "agent_message") {
        const b: AgentBlock = { kind: "agent", key: e.key, content: contentOf(p), streaming: e.streaming };
        const at = e.startedAtMs ?? e.endedAtMs;
        if (at !== undefined) b.startedAtMs = at;
        out.push(b);
        continue;
      }
      if (p.type === "user_message") {
        const b: UserBlock = { kind: "user", key: e.key, content: contentOf(p) };
        const at = e.startedAtMs ?? e.endedAtMs;
        if (at !== undefined) b.sentAtMs = at;
        out.push(b);
        continue;
      }
      if (collabTool(p) === "dispatch") {
        out.push({ kind: "child", key: e.key, entry: e });
        continue;
      }
    } else if (e.kind === "agent_message") {
      out.push({ kind: "agent_message", key: e.key, entry: e });
      continue;
    } else if (e.kind === "turn") {
      // Only a failed turn stays a block of its own, so that the failure is seen. A finished
      // turn whose start is known marks the work it closed; one whose start came before the page
      // attached (a snapshot carries no turns) has nothing to draw.
      if (e.status !== "failed") {
        if (e.status === "completed" && e.startedAtMs !== undefined && e.endedAtMs !== undefined) {
          out.push({ kind: "worked", key: e.key, seconds: Math.max(0, Math.round((e.endedAtMs - e.startedAtMs) / 1000)), endedAtMs: e.endedAtMs });
        }
        continue;
      }
      const after = failureAt(entries, i, e.turnId);
      if (after > i) {
        failures.push({ after, from: out.length, block: { kind: "detail", key: e.key, entry: e } });
        continue;
      }
    }
    out.push({ kind: "detail", key: e.key, entry: e });
  }
  placeFailures(Infinity);
  return { blocks: out, held };
}

const isWork = (b: TranscriptBlock | undefined): boolean => b !== undefined && (b.kind === "edits" || b.kind === "detail");

/**
 * Moves each "worked" marker, from the last to the first, past the work blocks that follow it,
 * and drops it unless it then closes a run of work. Linear: the work run at the front of the
 * already placed suffix is kept apart until a block that is not work ends it.
 */
function placeWorked(blocks: TranscriptBlock[]): TranscriptBlock[] {
  const rest: TranscriptBlock[] = []; // placed suffix after the front run, reversed
  const front: TranscriptBlock[] = []; // the work run at the front of the placed suffix, reversed
  for (let i = blocks.length - 1; i >= 0; i -= 1) {
    const b = blocks[i] as TranscriptBlock;
    if (b.kind === "worked") {
      if (front.length > 0 || isWork(blocks[i - 1])) rest.push(b);
      continue;
    }
    if (isWork(b)) {
      front.push(b);
      continue;
    }
    for (const f of front) rest.push(f);
    front.length = 0;
    rest.push(b);
  }
  for (const f of front) rest.push(f);
  return rest.reverse();
}

function sameFiles(a: EditFile[], b: EditFile[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((f, i) => {
    const g = b[i] as EditFile;
    return f.path === g.path && f.diff === g.diff && f.syntheticHunks === g.syntheticHunks && f.applied === g.applied;
  });
}

function sameBlock(a: TranscriptBlock, b: TranscriptBlock): boolean {
  if (a.kind !== b.kind) return false;
  switch (a.kind) {
    case "agent": {
      const o = b as AgentBlock;
      return a.content === o.content && a.streaming === o.streaming && a.startedAtMs === o.startedAtMs;
    }
    case "user": {
      const o = b as UserBlock;
      return a.content === o.content && a.sentAtMs === o.sentAtMs;
    }
    case "worked": {
      const o = b as WorkedBlock;
      return a.seconds === o.seconds && a.endedAtMs === o.endedAtMs;
    }
    case "detail":
    case "agent_message":
    case "child":
      return a.entry === (b as DetailBlock).entry;
    case "edits": {
      const o = b as EditsBlock;
      const ta = a.timing;
      const tb = o.timing;
      const sameTiming = ta === tb || (ta !== null && tb !== null && ta.startMs === tb.startMs && ta.endMs === tb.endMs);
      return a.turn === o.turn && sameTiming && sameFiles(a.files, o.files);
    }
    case "activity":
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Activity groups and their summary labels.

/** Entries that are never folded into a group. */
export function attentionWorthy(e: TimelineEntry): boolean {
  switch (e.kind) {
    case "unknown":
      return true;
    case "item":
      return !knownItemTypes.has(e.payload.type) || e.payload.type === "error";
    case "approval":
      return e.resolution === undefined;
    case "notice":
      return e.level === "error";
    case "turn":
      return e.status === "failed";
    default:
      return false;
  }
}

type Category = "thought" | "commands" | "reads" | "edits" | "searches" | "fetches" | "todos" | "plan" | "approvals" | "tools";

function categoryOf(e: TimelineEntry): Category | undefined {
  if (e.kind === "approval") return "approvals";
  if (e.kind !== "item") return undefined;
  const p = e.payload;
  switch (p.type) {
    case "reasoning":
      return "thought";
    case "command_exec":
      return "commands";
    case "web_search":
      return "searches";
    case "todo_list":
      return "todos";
    case "plan":
      return "plan";
    case "tool_call":
      switch (p.kind) {
        case "read":
          return "reads";
        case "edit":
          return "edits";
        case "search":
          return "searches";
        case "fetch":
          return "fetches";
        default:
          return "tools";
      }
    default:
      return "tools";
  }
}

const categoryText: Record<Category, (n: number) => string> = {
  thought: () => "thought",
  commands: (n) => (n === 1 ? "ran a command" : `ran ${n} commands`),
  reads: (n) => (n === 1 ? "read a file" : `read ${n} files`),
  edits: (n) => (n === 1 ? "edited a file" : `edited ${n} files`),
  searches: () => "searched",
  fetches: (n) => (n === 1 ? "fetched a page" : "fetched pages"),
  todos: () => "updated todos",
  plan: () => "planned",
  approvals: (n) => (n === 1 ? "requested approval" : "requested approvals"),
  tools: () => "used tools",
};

export function activityLabel(details: readonly DetailBlock[]): string {
  const counts = new Map<Category, number>();
  for (const d of details) {
    const c = categoryOf(d.entry);
    if (c) counts.set(c, (counts.get(c) ?? 0) + 1);
  }
  if (counts.size === 0) return "Worked";
  const s = [...counts].map(([c, n]) => categoryText[c](n)).join(", ");
  return s.charAt(0).toUpperCase() + s.slice(1);
}

function sameDetails(a: DetailBlock[], b: DetailBlock[]): boolean {
  return a.length === b.length && a.every((d, i) => d === b[i]);
}

function groupWork(blocks: TranscriptBlock[], prevByKey: ReadonlyMap<string, TranscriptBlock>): TranscriptBlock[] {
  const out: TranscriptBlock[] = [];
  let run: DetailBlock[] = [];
  const close = () => {
    if (run.length === 0) return;
    const first = run[0] as DetailBlock;
    const key = `g-${first.key}`;
    const prev = prevByKey.get(key);
    if (prev && prev.kind === "activity" && sameDetails(prev.details, run)) out.push(prev);
    else out.push({ kind: "activity", key, label: activityLabel(run), details: run });
    run = [];
  };
  for (const b of blocks) {
    if (b.kind === "detail" && !attentionWorthy(b.entry)) {
      run.push(b);
      continue;
    }
    close();
    out.push(b);
  }
  close();
  return out;
}

// ---------------------------------------------------------------------------------------------
// The incremental derivation.

export interface Checkpoint {
  input: number;
  output: number;
}

export interface BlockDerivation {
  input: ChunkList<TimelineEntry>;
  /** The blocks as one array (made when first read). */
  readonly blocks: readonly TranscriptBlock[];
  /** The blocks as the derivation keeps them: a changed tail copies a chunk, not the list. */
  list: ChunkList<TranscriptBlock>;
  checkpoints: ChunkList<Checkpoint>;
}

function derivation(input: ChunkList<TimelineEntry>, list: ChunkList<TranscriptBlock>, checkpoints: ChunkList<Checkpoint>): BlockDerivation {
  return {
    input,
    list,
    checkpoints,
    get blocks() {
      return list.toArray();
    },
  };
}

function indexPrevious(blocks: ChunkList<TranscriptBlock>, from: number): Map<string, TranscriptBlock> {
  const m = new Map<string, TranscriptBlock>();
  for (let i = from; i < blocks.length; i += 1) {
    const b = blocks.get(i) as TranscriptBlock;
    m.set(b.key, b);
    if (b.kind === "activity") for (const d of b.details) m.set(d.key, d);
  }
  return m;
}

function deriveFrom(
  entries: ChunkList<TimelineEntry>, fromInput: number, prefix: ChunkList<TranscriptBlock>,
  prefixCheckpoints: ChunkList<Checkpoint>, prevByKey: ReadonlyMap<string, TranscriptBlock>,
): BlockDerivation {
  const { blocks: rawList, held } = rawBlocks(entries, fromInput);
  const raw = placeWorked(rawList);
  const reused = raw.map((b) => {
    const prev = prevByKey.get(b.key);
    return prev && sameBlock(b, prev) ? prev : b;
  });
  const tail = groupWork(reused, prevByKey);
  const inputOfKey = new Map<string, number>();
  for (let i = fromInput; i < entries.length; i += 1) {
    const e = entries.get(i) as TimelineEntry;
    if (e.kind === "agent_message" || (e.kind === "item" && (e.payload.type === "user_message" || e.payload.type === "agent_message"))) {
      inputOfKey.set(e.key, i);
    }
  }
  const blocks = prefix.edit();
  const checkpoints = prefixCheckpoints.edit();
  for (const b of tail) {
    if (startsOwnBlock(b) && !held.has(b.key)) {
      const input = inputOfKey.get(b.key);
      if (input !== undefined) checkpoints.push({ input, output: blocks.length });
    }
    blocks.push(b);
  }
  return derivation(entries, blocks.finish(), checkpoints.finish());
}

const asList = (entries: readonly TimelineEntry[] | ChunkList<TimelineEntry>): ChunkList<TimelineEntry> =>
  entries instanceof ChunkList ? entries : (ChunkList.of(entries) ?? ChunkList.from(entries));

/**
 * Blocks of the entries (a timeline's `entryList`, or its `entries` array); with the previous
 * derivation, only the tail from the checkpoint two before the lowest changed entry is redone.
 */
export function deriveBlocks(input: readonly TimelineEntry[] | ChunkList<TimelineEntry>, prev?: BlockDerivation): BlockDerivation {
  const entries = asList(input);
  const fromStart = (prevByKey: ReadonlyMap<string, TranscriptBlock>) =>
    deriveFrom(entries, 0, ChunkList.empty(), ChunkList.empty(), prevByKey);
  if (!prev) return fromStart(new Map());
  if (prev.input === entries) return prev;
  const low = entries.changedSince(prev.input);
  if (low === undefined) return fromStart(indexPrevious(prev.list, 0));
  // Checkpoints at or before the change; restart from the one two before their count.
  let lo = 0;
  let hi = prev.checkpoints.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((prev.checkpoints.get(mid) as Checkpoint).input <= low) lo = mid + 1;
    else hi = mid;
  }
  const restart = lo - 2;
  if (restart < 0) return fromStart(indexPrevious(prev.list, 0));
  const cp = prev.checkpoints.get(restart) as Checkpoint;
  return deriveFrom(entries, cp.input, prev.list.head(cp.output), prev.checkpoints.head(restart), indexPrevious(prev.list, cp.output));
}
