// Keeps every connected machine's skills the same: lists each machine's skills, plans with
// the newest version winning (deletions carried), and copies or removes accordingly.
import type { QueryClient } from "@tanstack/query-core";
import { createStore } from "zustand/vanilla";
import { skillApi } from "../gateway/api/skills";
import { errorText, isMethodNotFound } from "../gateway/model/errors";
import { skillExportSchema, skillsListSchema } from "../gateway/model/skillsContract";
import { hostConnectionStore } from "../stores/hostConnection";
import { healthOf } from "../stores/model/hostConnection";
import { batches, clampTimes, planSync, type ClampNote, type MachineSkills, type Step } from "./model/skillPlan";
import { queryKeys } from "../gateway/keys";

interface SyncState {
  running: boolean;
  errors: Record<string, string>;
  outdated: string[];
  covered: string[];
}

export const skillSyncStore = createStore<SyncState>(() => ({ running: false, errors: {}, outdated: [], covered: [] }));

function listOf(host: string, v: unknown): MachineSkills {
  const l = skillsListSchema.parse(v);
  return {
    host,
    skills: l.skills.map((sk) => ({ name: sk.name, updated_at: sk.updated_at, hash: sk.hash })),
    removed: l.removed.map((r) => ({ name: r.name, deleted_at: r.deleted_at })),
  };
}

/** When this page first saw each future-dated time (see the skill plan). */
const firstSeen = new Map<string, number>();

async function execute(step: Step, errors: Record<string, string>): Promise<void> {
  const fail = (host: string, err: unknown) => {
    errors[host] = `${step.name}: ${errorText(err)}`;
  };
  if (step.kind === "remove") {
    await Promise.all(step.hosts.map((h) => skillApi.remove(h, step.name, step.deletedAt).catch((err: unknown) => fail(h, err))));
    return;
  }
  let exported;
  try {
    exported = skillExportSchema.parse(await skillApi.export(step.from, step.name));
  } catch (err) {
    fail(step.from, err);
    return;
  }
  const { files, hash } = exported;
  console.info(`skills: copying ${step.name} from ${step.from} over ${step.to.join(", ")}`);
  await Promise.all(
    step.to.map(async (h) => {
      try {
        for (const batch of batches(files)) await skillApi.stage(h, step.name, hash, batch);
        await skillApi.commit(h, step.name, hash, exported.updated_at, exported.source ?? null);
      } catch (err) {
        fail(h, err);
      }
    }),
  );
}

async function runOnce(hosts: string[]): Promise<void> {
  skillSyncStore.setState({ running: true });
  const errors: Record<string, string> = {};
  const outdated: string[] = [];
  const answered: MachineSkills[] = [];
  await Promise.all(
    hosts.map(async (h) => {
      try {
        answered.push(listOf(h, await skillApi.list(h)));
      } catch (err) {
        if (isMethodNotFound(err)) outdated.push(h);
        else errors[h] = errorText(err);
      }
    }),
  );
  const ordered = hosts.flatMap((h) => answered.filter((a) => a.host === h));
  if (ordered.length > 1) {
    const notes: ClampNote[] = [];
    const lists = clampTimes(ordered, Date.now(), firstSeen, notes);
    for (const n of notes) console.warn(`skills: ${n.host} reports ${n.name} ${n.field} ${n.value} in the future; counted as ${n.clamped}`);
    for (const step of planSync(lists)) await execute(step, errors);
  }
  skillSyncStore.setState({ running: false, errors, outdated, covered: ordered.map((a) => a.host) });
}

let chain: Promise<void> | null = null;
let waiting: string[] | null = null;

/** Runs a sync; a request during a run is folded into one follow-up run. */
export function syncSkills(hosts: string[], after?: () => void): Promise<void> {
  if (chain) {
    waiting = hosts;
    return chain;
  }
  chain = (async () => {
    let next: string[] | null = hosts;
    try {
      while (next) {
        waiting = null;
        await runOnce(next);
        after?.();
        next = waiting;
      }
    } finally {
      chain = null;
    }
  })();
  return chain;
}

const upHosts = () =>
  Object.entries(hostConnectionStore.getState().conn)
    .filter(([, r]) => healthOf(r) === "up")
    .map(([h]) => h)
    .sort();

export function startSkillSync(client: QueryClient): () => void {
  let current = "";
  let first: ReturnType<typeof setTimeout> | null = null;
  let every: ReturnType<typeof setInterval> | null = null;
  const stopTimers = () => {
    if (first) clearTimeout(first);
    if (every) clearInterval(every);
    first = every = null;
  };
  const follow = () => {
    const hosts = upHosts();
    const key = hosts.join("\n");
    if (key === current) return;
    current = key;
    stopTimers();
    if (hosts.length === 0) return;
    const run = () => void syncSkills(hosts, () => void client.invalidateQueries({ queryKey: queryKeys.skills() }));
    first = setTimeout(run, 1500);
    every = setInterval(run, 300_000);
  };
  follow();
  const unsub = hostConnectionStore.subscribe(follow);
  return () => {
    unsub();
    stopTimers();
  };
}
