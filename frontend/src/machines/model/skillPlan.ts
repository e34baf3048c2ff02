// The skill synchronisation plan: which machine's version of each skill wins, and where a
// deletion is carried. A time from a machine whose clock runs ahead of the page's is not
// trusted: it counts as the moment this page first saw it, so that such a machine cannot win
// every comparison (or delete a skill everywhere, again and again) while its clock stays ahead.
interface SkillVersion {
  updatedAt: number;
  hash: string;
}

export interface MachineSkills {
  host: string;
  skills: Array<{ name: string; updated_at: number; hash: string }>;
  removed: Array<{ name: string; deleted_at: number }>;
}

export type Step =
  | { kind: "remove"; name: string; deletedAt: number; hosts: string[] }
  | { kind: "copy"; name: string; from: string; to: string[] };

/** How far ahead of the page's clock a machine's time may be before it is clamped. */
export const clockSlackMs = 5 * 60_000;

export interface ClampNote {
  host: string;
  name: string;
  field: "updated_at" | "deleted_at";
  value: number;
  clamped: number;
}

/** Clamps future-dated times; `firstSeen` (kept by the caller across runs) remembers when. */
export function clampTimes(
  lists: readonly MachineSkills[],
  nowMs: number,
  firstSeen: Map<string, number> = new Map(),
  notes: ClampNote[] = [],
): MachineSkills[] {
  const clamp = (host: string, name: string, field: ClampNote["field"], v: number) => {
    if (!Number.isFinite(v) || v < 0) return 0;
    if (v <= nowMs + clockSlackMs) return v;
    const key = [host, name, field, v].join("\u0000");
    const seen = firstSeen.get(key) ?? nowMs;
    firstSeen.set(key, seen);
    notes.push({ host, name, field, value: v, clamped: seen });
    return seen;
  };
  return lists.map((m) => ({
    host: m.host,
    skills: m.skills.map((s) => ({ ...s, updated_at: clamp(m.host, s.name, "updated_at", s.updated_at) })),
    removed: m.removed.map((r) => ({ ...r, deleted_at: clamp(m.host, r.name, "deleted_at", r.deleted_at) })),
  }));
}

function newerThan(a: SkillVersion, b: SkillVersion | undefined): boolean {
  if (!b) return true;
  if (a.updatedAt === b.updatedAt) return a.hash > b.hash;
  return a.updatedAt > b.updatedAt;
}

export function planSync(lists: readonly MachineSkills[]): Step[] {
  const names = new Set<string>();
  for (const m of lists) {
    for (const s of m.skills) names.add(s.name);
    for (const r of m.removed) names.add(r.name);
  }
  const steps: Step[] = [];
  for (const name of [...names].sort()) {
    const versions = new Map<string, SkillVersion>();
    const deletions = new Map<string, number>();
    let best: { host: string; v: SkillVersion } | null = null;
    for (const m of lists) {
      const s = m.skills.find((x) => x.name === name);
      if (s) {
        const v = { updatedAt: s.updated_at, hash: s.hash };
        versions.set(m.host, v);
        if (newerThan(v, best?.v)) best = { host: m.host, v };
      }
      const r = m.removed.find((x) => x.name === name);
      if (r) deletions.set(m.host, Math.max(deletions.get(m.host) ?? 0, r.deleted_at));
    }
    const latest = Math.max(0, ...deletions.values());
    if (latest > 0 && (!best || latest >= best.v.updatedAt)) {
      const hosts = lists.map((m) => m.host).filter((h) => versions.has(h) || (deletions.get(h) ?? 0) < latest);
      if (hosts.length > 0) steps.push({ kind: "remove", name, deletedAt: latest, hosts });
      continue;
    }
    if (!best) continue;
    const b = best;
    const to = lists.map((m) => m.host).filter((h) => h !== b.host && newerThan(b.v, versions.get(h)));
    if (to.length > 0) steps.push({ kind: "copy", name, from: b.host, to });
  }
  return steps;
}

const maxBatchChars = 524_288;

export function batches<F extends { data: string }>(files: readonly F[]): F[][] {
  const out: F[][] = [];
  let cur: F[] = [];
  let size = 0;
  for (const f of files) {
    if (cur.length > 0 && size + f.data.length > maxBatchChars) {
      out.push(cur);
      cur = [];
      size = 0;
    }
    cur.push(f);
    size += f.data.length;
  }
  if (cur.length > 0) out.push(cur);
  return out;
}
