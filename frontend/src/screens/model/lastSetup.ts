// The setup remembered per project for the new chat screen: agent, model and effort. Stored
// with a version field; entries of another version keep only their agent and time.

export interface Setup {
  agent: string;
  model: string | null;
  effort: string | null;
  effortModel: string | null;
  at: number;
}

export type SetupMap = Record<string, Setup>;

const setupVersion = 2;
export const setupLimit = 50;

/** The key of a project: machine id and folder path. */
export const projectKey = (host: string, folder: string) => `${host}:${folder}`;

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function capped(map: SetupMap): SetupMap {
  return Object.fromEntries(
    Object.entries(map)
      .sort(([, a], [, b]) => b.at - a.at)
      .slice(0, setupLimit),
  );
}

export function setupsFromBare(bare: unknown): SetupMap {
  if (typeof bare !== "object" || bare === null || Array.isArray(bare)) return {};
  const record = bare as Record<string, unknown>;
  const sameVersion = record.v === setupVersion;
  const entries = typeof record.entries === "object" && record.entries !== null ? (record.entries as Record<string, unknown>) : {};
  const out: SetupMap = {};
  for (const [key, value] of Object.entries(entries)) {
    if (typeof value !== "object" || value === null) continue;
    const e = value as Record<string, unknown>;
    if (typeof e.agent !== "string" || e.agent === "" || typeof e.at !== "number" || !Number.isFinite(e.at)) continue;
    out[key] = sameVersion
      ? { agent: e.agent, model: text(e.model), effort: text(e.effort), effortModel: text(e.effortModel), at: e.at }
      : { agent: e.agent, model: null, effort: null, effortModel: null, at: e.at };
  }
  return capped(out);
}

export function setupsToBare(map: SetupMap): { v: number; entries: SetupMap } {
  return { v: setupVersion, entries: capped(map) };
}

export function rememberSetup(map: SetupMap, key: string, setup: Setup): SetupMap {
  return capped({ ...map, [key]: setup });
}
