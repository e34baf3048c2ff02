// Small facts the chat view reads from a transcript besides its blocks: the sub-agent tasks,
// how many working directories the agent's commands ran in, how many file changes finished,
// when the latest work finished, which user messages were sent while a turn was running, and
// what the chats this one messages last reported. Each is worked out again only when an entry
// that matters to it changed.
import { peerSession } from "./agentMessages";
import { ChunkList } from "./chunkList";
import { isObj, type Json } from "./json";
import type { TimelineEntry } from "./timeline";

export interface TranscriptTask {
  key: string;
  label: string;
  agentType: string | null;
  prompt: string;
  output: string;
  status: "running" | "failed" | "done";
  startedAtMs: number | null;
  endedAtMs: number | null;
}

export interface TranscriptFacts {
  tasks: readonly TranscriptTask[];
  workingDirectories: number;
  finishedFileChanges: number;
  latestFinishedWorkMs: number | null;
  /** Keys of the user messages sent while a turn was running. */
  sentWhileRunning: ReadonlySet<string>;
  /** By chat id, what each chat this one exchanges messages with last said (for the child-chat cards). */
  childReports: ReadonlyMap<string, ChildReport>;
}

/** What a chat last told this one: its last text, and whether (and when) it reported back as done. */
export interface ChildReport {
  text: string | null;
  /** A report came and no message went to the chat since. */
  stopped: boolean;
  /** When it reported, when the message had a time. */
  stoppedAtMs: number | null;
  /** A report was seen at some point: plain messages no longer replace its text. */
  reported: boolean;
}

export interface FactsDerivation {
  input: ChunkList<TimelineEntry>;
  facts: TranscriptFacts;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const itemType = (e: TimelineEntry): string | null => (e.kind === "item" ? e.payload.type : null);
const isTask = (e: TimelineEntry) => e.kind === "item" && e.payload.type === "tool_call" && e.payload.kind === "task";

function task(e: TimelineEntry & { kind: "item" }): TranscriptTask {
  const p = e.payload;
  const pres: Json = isObj(p.presentation) ? p.presentation : {};
  const label = text(pres.task_label) || text(p.name);
  const agent = text(pres.agent_type);
  const output = p.output;
  return {
    key: e.key,
    label,
    agentType: agent !== "" && agent !== label ? agent : null,
    prompt: text(pres.prompt),
    output: typeof output === "string" ? output : output === undefined || output === null ? "" : JSON.stringify(output),
    status: e.streaming ? "running" : pres.failed === true ? "failed" : "done",
    startedAtMs: e.startedAtMs ?? null,
    endedAtMs: e.endedAtMs ?? null,
  };
}

function tasksOf(entries: ChunkList<TimelineEntry>): TranscriptTask[] {
  const out: TranscriptTask[] = [];
  for (const e of entries) if (e.kind === "item" && isTask(e)) out.push(task(e));
  return out;
}

function workingDirectories(entries: ChunkList<TimelineEntry>): number {
  const dirs = new Set<string>();
  for (const e of entries) if (e.kind === "item" && e.payload.type === "command_exec" && text(e.payload.cwd) !== "") dirs.add(text(e.payload.cwd));
  return dirs.size;
}

function finishedFileChanges(entries: ChunkList<TimelineEntry>): number {
  let n = 0;
  for (const e of entries) if (e.kind === "item" && e.payload.type === "file_change" && !e.streaming) n += 1;
  return n;
}

function latestFinishedWork(entries: ChunkList<TimelineEntry>): number | null {
  let latest: number | null = null;
  const take = (at: number | undefined) => {
    if (at !== undefined && (latest === null || at > latest)) latest = at;
  };
  for (const e of entries) {
    if (e.kind === "turn" && e.status !== "started") take(e.endedAtMs);
    else if (e.kind === "item" && !e.streaming && (e.payload.type === "file_change" || e.payload.type === "command_exec")) take(e.endedAtMs);
  }
  return latest;
}

function sentWhileRunning(entries: ChunkList<TimelineEntry>): Set<string> {
  const keys = new Set<string>();
  let turn: (TimelineEntry & { kind: "turn" }) | null = null;
  for (const e of entries) {
    if (e.kind === "turn") turn = e;
    else if (e.kind === "item" && e.payload.type === "user_message" && turn) {
      const sent = e.startedAtMs ?? e.endedAtMs;
      if (turn.status === "started" || (turn.endedAtMs !== undefined && sent !== undefined && sent < turn.endedAtMs)) keys.add(e.key);
    }
  }
  return keys;
}

/**
 * A report sets the text and the stop; a message sent to the chat clears the stop (it works
 * again); a plain incoming message sets the text unless the chat reported before.
 */
function childReports(entries: ChunkList<TimelineEntry>): Map<string, ChildReport> {
  const out = new Map<string, ChildReport>();
  for (const e of entries) {
    if (e.kind !== "agent_message") continue;
    const peer = peerSession(e.direction === "in" ? e.from : e.to);
    if (peer === undefined) continue;
    const was = out.get(peer) ?? { text: null, stopped: false, stoppedAtMs: null, reported: false };
    if (e.direction === "out") out.set(peer, { ...was, stopped: false, stoppedAtMs: null });
    else if (e.report) out.set(peer, { text: e.text, stopped: true, stoppedAtMs: e.atMs ?? null, reported: true });
    else if (!was.reported) out.set(peer, { ...was, text: e.text });
  }
  return out;
}

const sameReport = (a: ChildReport | undefined, b: ChildReport): boolean =>
  a !== undefined && a.text === b.text && a.stopped === b.stopped && a.stoppedAtMs === b.stoppedAtMs && a.reported === b.reported;

function sameReports(a: ReadonlyMap<string, ChildReport>, b: ReadonlyMap<string, ChildReport>): boolean {
  if (a.size !== b.size) return false;
  for (const [k, v] of b) if (!sameReport(a.get(k), v)) return false;
  return true;
}

/** Which facts an entry matters to. */
function matters(e: TimelineEntry | undefined): { tasks: boolean; dirs: boolean; files: boolean; work: boolean; sent: boolean; reports: boolean } {
  const t = e ? itemType(e) : null;
  const turn = e?.kind === "turn";
  return {
    tasks: e !== undefined && isTask(e),
    dirs: t === "command_exec",
    files: t === "file_change",
    work: turn || t === "file_change" || t === "command_exec",
    sent: turn || t === "user_message",
    reports: e?.kind === "agent_message",
  };
}

function sameTasks(a: readonly TranscriptTask[], b: readonly TranscriptTask[]): boolean {
  return a.length === b.length && a.every((x, i) => JSON.stringify(x) === JSON.stringify(b[i]));
}

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  return a.size === b.size && [...a].every((k) => b.has(k));
}

const asList = (entries: readonly TimelineEntry[] | ChunkList<TimelineEntry>): ChunkList<TimelineEntry> =>
  entries instanceof ChunkList ? entries : (ChunkList.of(entries) ?? ChunkList.from(entries));

/** The facts of the entries; with the previous derivation, only the facts a changed entry matters to are worked out again. */
export function deriveFacts(input: readonly TimelineEntry[] | ChunkList<TimelineEntry>, prev?: FactsDerivation): FactsDerivation {
  const entries = asList(input);
  if (prev && prev.input === entries) return prev;
  const low = prev ? entries.changedSince(prev.input) : undefined;
  const redo = { tasks: true, dirs: true, files: true, work: true, sent: true, reports: true };
  if (prev && low !== undefined) {
    for (const k of Object.keys(redo) as Array<keyof typeof redo>) redo[k] = false;
    const note = (e: TimelineEntry | undefined) => {
      const m = matters(e);
      for (const k of Object.keys(redo) as Array<keyof typeof redo>) redo[k] ||= m[k];
    };
    for (let i = low; i < entries.length; i += 1) note(entries.get(i));
    for (let i = low; i < prev.input.length; i += 1) note(prev.input.get(i));
  }
  const old = prev?.facts;
  const tasks = redo.tasks || !old ? tasksOf(entries) : old.tasks;
  const sent = redo.sent || !old ? sentWhileRunning(entries) : old.sentWhileRunning;
  const reports = redo.reports || !old ? childReports(entries) : old.childReports;
  const facts: TranscriptFacts = {
    tasks: old && sameTasks(old.tasks, tasks) ? old.tasks : tasks,
    workingDirectories: redo.dirs || !old ? workingDirectories(entries) : old.workingDirectories,
    finishedFileChanges: redo.files || !old ? finishedFileChanges(entries) : old.finishedFileChanges,
    latestFinishedWorkMs: redo.work || !old ? latestFinishedWork(entries) : old.latestFinishedWorkMs,
    sentWhileRunning: old && sameSet(old.sentWhileRunning, sent) ? old.sentWhileRunning : sent,
    childReports: old && sameReports(old.childReports, reports) ? old.childReports : reports,
  };
  const same =
    old && facts.tasks === old.tasks && facts.sentWhileRunning === old.sentWhileRunning && facts.childReports === old.childReports &&
    facts.workingDirectories === old.workingDirectories &&
    facts.finishedFileChanges === old.finishedFileChanges && facts.latestFinishedWorkMs === old.latestFinishedWorkMs;
  return { input: entries, facts: same ? old : facts };
}
