// Gateway versions as the compatibility records report them: parsing, the texts shown, the
// label of a machine, the fix plan and the automatic update target.
const selfUpdateThreshold = "0.1.1";
const selfUpdateCommand = "gw self-update";

export interface CompatRecord {
  state: string;
  gateway_version?: string | null;
  expected_gw_version?: string | null;
  local_platform?: string;
  gateway_platform?: string;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const optVersion = (v: unknown) => v === undefined || v === null || typeof v === "string";

export function compatFromParams(p: unknown): CompatRecord | null {
  if (!isObj(p) || typeof p.state !== "string" || !optVersion(p.gateway_version) || !optVersion(p.expected_gw_version)) {
    return null;
  }
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  const r: CompatRecord = { state: p.state, gateway_version: text(p.gateway_version), expected_gw_version: text(p.expected_gw_version) };
  if (typeof p.local_platform === "string") r.local_platform = p.local_platform;
  if (typeof p.gateway_platform === "string") r.gateway_platform = p.gateway_platform;
  return r;
}

interface Version {
  release: [number, number, number];
  build: number | null;
  commit: string | null;
  dev: boolean;
}

function parseVersion(v: string | null | undefined): Version | null {
  if (typeof v !== "string") return null;
  let t = v.trim();
  if (t.startsWith("v") || t.startsWith("V")) t = t.slice(1);
  const plus = t.indexOf("+");
  const core = plus < 0 ? t : t.slice(0, plus);
  const meta = plus < 0 ? [] : t.slice(plus + 1).split(".");
  const parts = core.split(".");
  if (parts.length > 3) return null;
  const release: number[] = [];
  for (let i = 0; i < 3; i += 1) {
    const part = parts[i];
    if (part === undefined) {
      release.push(0);
      continue;
    }
    const digits = /^\d+/.exec(part);
    if (!digits) return null;
    release.push(Number(digits[0]));
  }
  const buildPart = meta.find((m) => /^b\d+$/.test(m));
  return {
    release: release as [number, number, number],
    build: buildPart === undefined ? null : Number(buildPart.slice(1)),
    commit: meta.find((m) => /^[0-9a-f]{7,}$/.test(m)) ?? null,
    dev: meta.includes("dev"),
  };
}

const beforePlus = (v: string) => v.split("+")[0]!.trim();

export function versionText(v: string | null | undefined): string {
  if (!v) return "unknown";
  const p = parseVersion(v);
  return p?.build != null ? `${beforePlus(v)} build ${p.build}` : beforePlus(v);
}

export const comparisonText = (r: CompatRecord) =>
  `gateway ${versionText(r.gateway_version)} · app expects ${versionText(r.expected_gw_version)}`;

function skewDetail(r: CompatRecord): string | null {
  const g = r.gateway_version;
  const e = r.expected_gw_version;
  if (!g || !e) return null;
  if (beforePlus(g) !== beforePlus(e)) return `${beforePlus(g)} → ${beforePlus(e)}`;
  const pg = parseVersion(g);
  const pe = parseVersion(e);
  if (pg?.build != null && pe?.build != null) return `build ${pg.build} → ${pe.build}`;
  return null;
}

function compareVersions(a: string | null | undefined, b: string | null | undefined): number {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  if (!pa || !pb) return 0;
  for (let i = 0; i < 3; i += 1) if (pa.release[i] !== pb.release[i]) return pa.release[i]! - pb.release[i]!;
  if (pa.build !== null && pb.build !== null) return pa.build - pb.build;
  if (pa.build === null && pb.build === null) return 0;
  return pa.build === null ? -1 : 1;
}

export const isBlocked = (r: CompatRecord) => r.state === "incompatible" || r.state === "too_old";
const isNewerThanApp = (r: CompatRecord) => compareVersions(r.gateway_version, r.expected_gw_version) > 0;
const carriesGateway = (r: CompatRecord) => r.local_platform !== undefined;
const canTakeAppGateway = (r: CompatRecord) =>
  r.local_platform !== undefined && (r.gateway_platform === undefined || r.gateway_platform === r.local_platform);
const isDifferentBuild = (r: CompatRecord) =>
  !!r.gateway_version && !!r.expected_gw_version && r.gateway_version.trim() !== r.expected_gw_version.trim();

function tooOldToSelfUpdate(r: CompatRecord): boolean {
  if (r.state === "too_old") return true;
  const p = parseVersion(r.gateway_version);
  if (!p) return true;
  return compareRelease(p.release, parseVersion(selfUpdateThreshold)!.release) < 0;
}

function compareRelease(a: readonly number[], b: readonly number[]): number {
  for (let i = 0; i < 3; i += 1) if (a[i] !== b[i]) return a[i]! - b[i]!;
  return 0;
}

function sameRelease(r: CompatRecord): boolean {
  const g = parseVersion(r.gateway_version);
  const e = parseVersion(r.expected_gw_version);
  return !!g && !!e && compareRelease(g.release, e.release) === 0;
}

function releaseTarget(r: CompatRecord): string | null {
  const e = r.expected_gw_version;
  if (!e) return null;
  const t = beforePlus(e.replace(/^v/, ""));
  return t === "" ? null : t;
}

interface Label {
  text: string;
  detail: string | null;
  blocked: boolean;
}

export function compatLabel(r: CompatRecord | null | undefined, thisComputer: boolean): Label | null {
  if (!r) return null;
  if (isBlocked(r)) return { text: "Gateway incompatible", detail: skewDetail(r), blocked: true };
  if (!thisComputer && !carriesGateway(r)) return null;
  const c = compareVersions(r.gateway_version, r.expected_gw_version);
  if (c < 0 || r.state === "outdated") return { text: "Gateway out of date", detail: skewDetail(r), blocked: false };
  if (c > 0) return { text: "Gateway newer than this app", detail: skewDetail(r), blocked: false };
  if (isDifferentBuild(r)) return { text: "Gateway on a different build", detail: null, blocked: false };
  return null;
}

// A version put into a shell command shown for copying must be a plain release version.
const strictVersion = /^\d{1,6}\.\d{1,6}\.\d{1,6}(\+[0-9A-Za-z]{1,40}(\.[0-9A-Za-z]{1,40}){0,8})?$/;
const strictOrigin = /^https:\/\/[A-Za-z0-9.-]+(:\d{1,5})?$/;

/** The install command for a version, or null when the version or the server is not plain. */
export function installCommand(serverBase: string, version: string): string | null {
  const v = version.replace(/^[vV]/, "");
  if (!strictVersion.test(v) || !strictOrigin.test(serverBase)) return null;
  return `curl --proto '=https' --tlsv1.2 -LsSf ${serverBase}/gw/v${v}/gw-daemon-installer.sh | sh`;
}

export type Plan =
  | { kind: "update-app" }
  | { kind: "update-gateway" }
  | { kind: "push-gw"; version: string | null; fallback: Plan }
  | { kind: "update-remote"; version: string; fallback: Plan }
  | { kind: "remote-cmd" | "remote-install"; commands: string[] }
  | { kind: "remote-manual"; note: string };

const sameReleaseNote =
  "That machine runs an older build of this release on another platform — build gw from this commit there.";
const manualNote = `Update this gateway's gw binary, then run ${selfUpdateCommand}.`;

function remoteFix(r: CompatRecord, serverBase: string): Plan {
  if (!tooOldToSelfUpdate(r)) return { kind: "remote-cmd", commands: [selfUpdateCommand] };
  const install = r.expected_gw_version ? installCommand(serverBase, r.expected_gw_version) : null;
  if (install) return { kind: "remote-install", commands: [install, selfUpdateCommand] };
  return { kind: "remote-manual", note: manualNote };
}

export function fixPlan(r: CompatRecord, thisComputer: boolean, serverBase: string, mayRequest = true): Plan {
  if (r.state !== "too_old" && isNewerThanApp(r)) return { kind: "update-app" };
  if (thisComputer) return { kind: "update-gateway" };
  const fallback = remoteFix(r, serverBase);
  if (canTakeAppGateway(r) && !tooOldToSelfUpdate(r)) {
    return { kind: "push-gw", version: r.expected_gw_version ?? null, fallback };
  }
  if (sameRelease(r)) return { kind: "remote-manual", note: sameReleaseNote };
  const target = releaseTarget(r);
  if (!mayRequest || target === null || tooOldToSelfUpdate(r)) return fallback;
  return { kind: "update-remote", version: target, fallback };
}

type AutoTarget = { kind: "push"; version: string } | { kind: "release"; version: string };

export function automaticTarget(r: CompatRecord): AutoTarget | null {
  if (r.state === "compatible" || r.state === "too_old" || tooOldToSelfUpdate(r)) return null;
  if (compareVersions(r.gateway_version, r.expected_gw_version) >= 0) return null;
  const g = parseVersion(r.gateway_version);
  const e = parseVersion(r.expected_gw_version);
  if (!g || !e || g.dev || e.dev) return null;
  if (canTakeAppGateway(r) && r.gateway_platform !== undefined) return { kind: "push", version: r.expected_gw_version! };
  if (compareRelease(g.release, e.release) >= 0) return null;
  const t = releaseTarget(r);
  return t === null ? null : { kind: "release", version: t };
}

export interface UpdateFailure {
  trigger: string;
  at_ms: number;
  log_path: string;
  log_tail: string[];
  exit_code?: number | null;
}

export function failureFromParams(p: unknown): UpdateFailure | null {
  if (!isObj(p) || typeof p.trigger !== "string" || typeof p.at_ms !== "number" || !Number.isFinite(p.at_ms)) return null;
  return {
    trigger: p.trigger,
    at_ms: p.at_ms,
    log_path: typeof p.log_path === "string" ? p.log_path : "",
    log_tail: Array.isArray(p.log_tail) ? p.log_tail.filter((l): l is string => typeof l === "string") : [],
    exit_code: typeof p.exit_code === "number" && Number.isInteger(p.exit_code) ? p.exit_code : null,
  };
}

export const exitText = (f: UpdateFailure) => (f.exit_code == null ? "(no exit code)" : `(exit ${f.exit_code})`);
export const remoteFailureText = (target: string | null | undefined) =>
  `Gateway update to ${target || "the app's version"} failed — the machine kept its previous version.`;

export const failureText = (f: UpdateFailure) =>
  f.trigger === "provision" ? "Starting the local gateway failed." : "Gateway update failed — Palvenor kept the previous version.";

export interface Sending {
  version: string;
  sent: number;
  total: number;
}

export function progressText(sending: Sending | undefined, pending: { version: string; whenIdle: boolean } | undefined): string | null {
  if (sending) {
    const name = sending.version ? `Gateway ${sending.version}` : "the gateway";
    if (sending.total > 0) {
      const mb = (n: number) => (n / 1_000_000).toFixed(1);
      return `Sending ${name} · ${mb(sending.sent)} of ${mb(sending.total)} MB…`;
    }
    return `Preparing ${name}…`;
  }
  if (pending) {
    return pending.whenIdle ? `Updating to ${pending.version} once its chats are idle…` : `Updating to ${pending.version}…`;
  }
  return null;
}

export function platformCheck(r: CompatRecord): string | null {
  if (r.local_platform !== undefined && (r.gateway_platform === undefined || r.gateway_platform === r.local_platform)) {
    return null;
  }
  if (r.local_platform !== undefined) {
    return `This app’s gateway is built for ${r.local_platform}; that machine is ${r.gateway_platform}.`;
  }
  return "This app carries no gateway of its own to send.";
}

interface Badge {
  text: string;
  red: boolean;
  hover: string;
}

/** The pill of a machine in lists: incompatible in red, outdated as an available update. */
export function compatBadge(r: CompatRecord | null | undefined): Badge | null {
  if (!r) return null;
  if (isBlocked(r)) return { text: "incompatible", red: true, hover: comparisonText(r) };
  if (r.state === "outdated") return { text: "update available", red: false, hover: comparisonText(r) };
  return null;
}

interface SyncLabels {
  armed: string;
  hover: string;
}

/** "Sync version" for a machine whose record names the expected version, when this app carries a gateway. */
export function syncLabels(r: CompatRecord): SyncLabels | null {
  const expected = r.expected_gw_version;
  if (!expected || !carriesGateway(r)) return null;
  const same = !!r.gateway_version && r.gateway_version.trim() === expected.trim();
  const base = `Install this app’s gateway (${versionText(expected)}) on this machine`;
  return same
    ? { armed: "Reinstall same build?", hover: `${base} again` }
    : { armed: "Confirm sync", hover: `${base}, replacing ${versionText(r.gateway_version)}` };
}

/** The output lines a run log shows: its last non-empty lines, or the note that there were none. */
export function runLogLines(tail: readonly string[], keep = 20): string[] {
  const lines = tail.map((l) => l.replace(/\s+$/, "")).filter((l) => l.trim() !== "");
  return lines.length === 0 ? ["(the run wrote no output)"] : lines.slice(-keep);
}
