// The views of the page, when two are the same, and the back/forward history between them.

export interface NewPreset {
  hostId: string;
  workspacePath: string;
  vantrel: string;
}
export interface DeepLink {
  hostId: string;
  repoPath: string;
  branch?: string;
  worktreePath?: string;
}

export type View =
  | { kind: "new"; preset?: NewPreset }
  | { kind: "chat"; hostId: string; sessionId: string }
  | { kind: "utility"; which: "worktrees" | "archived" | "onboarding"; hostId?: string; deepLink?: DeepLink }
  | { kind: "account" }
  | { kind: "options" }
  | { kind: "terminal"; hostId: string; cwd?: string };

export interface History {
  stack: View[];
  index: number;
}

const historyCap = 50;
const startView = (): View => ({ kind: "new" });
export const startHistory = (): History => ({ stack: [startView()], index: 0 });

const nul = "\u0000";
const presetKey = (p?: NewPreset): string => (p ? [p.hostId, p.workspacePath, p.vantrel].join(nul) : "");
const linkKey = (l?: DeepLink): string =>
  l ? [l.hostId, l.repoPath, l.branch ?? "", l.worktreePath ?? ""].join(nul) : "";

function sameView(a: View, b: View): boolean {
  switch (a.kind) {
    case "chat":
      return b.kind === "chat" && a.hostId === b.hostId && a.sessionId === b.sessionId;
    case "new":
      return b.kind === "new" && presetKey(a.preset) === presetKey(b.preset);
    case "utility":
      return (
        b.kind === "utility" && a.which === b.which && (a.hostId ?? "") === (b.hostId ?? "") && linkKey(a.deepLink) === linkKey(b.deepLink)
      );
    case "terminal":
      return b.kind === "terminal" && a.hostId === b.hostId && (a.cwd ?? "") === (b.cwd ?? "");
    case "account":
    case "options":
      return a.kind === b.kind;
  }
}

export const currentView = (h: History): View => h.stack[h.index] ?? startView();

/** Appends a view after the current one, dropping the forward entries; null when it is the same. */
export function pushView(h: History, v: View): History | null {
  if (sameView(currentView(h), v)) return null;
  const stack = [...h.stack.slice(0, h.index + 1), v];
  const cut = Math.max(0, stack.length - historyCap);
  const kept = stack.slice(cut);
  return { stack: kept, index: kept.length - 1 };
}

export const canGoBack = (h: History) => h.index > 0;
export const canGoForward = (h: History) => h.index < h.stack.length - 1;
export const back = (h: History): History => (canGoBack(h) ? { ...h, index: h.index - 1 } : h);
export const forward = (h: History): History => (canGoForward(h) ? { ...h, index: h.index + 1 } : h);

/** Removes every terminal entry and collapses equal neighbours; lands at or before the old place. */
export function withoutTerminals(h: History): History {
  const stack: View[] = [];
  let index = -1;
  h.stack.forEach((v, i) => {
    if (v.kind === "terminal") return;
    const prev = stack[stack.length - 1];
    if (!prev || !sameView(prev, v)) stack.push(v);
    if (i <= h.index) index = stack.length - 1;
  });
  if (stack.length === 0) return startHistory();
  return { stack, index: Math.max(0, index) };
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const filled = (v: unknown): v is string => typeof v === "string" && v !== "";

function restoreView(v: unknown): View | null {
  if (!isObj(v)) return null;
  switch (v.kind) {
    case "new": {
      const p = v.preset;
      if (isObj(p) && filled(p.hostId) && filled(p.workspacePath) && typeof p.vantrel === "string") {
        return { kind: "new", preset: { hostId: p.hostId, workspacePath: p.workspacePath, vantrel: p.vantrel } };
      }
      return { kind: "new" };
    }
    case "gateways":
      return { kind: "new" };
    case "chat":
      return filled(v.hostId) && filled(v.sessionId) ? { kind: "chat", hostId: v.hostId, sessionId: v.sessionId } : null;
    case "utility": {
      if (v.which !== "worktrees" && v.which !== "archived") return null;
      const out: View = { kind: "utility", which: v.which };
      if (filled(v.hostId)) out.hostId = v.hostId;
      const l = v.deepLink;
      if (isObj(l) && filled(l.hostId) && filled(l.repoPath)) {
        out.deepLink = { hostId: l.hostId, repoPath: l.repoPath };
        if (filled(l.branch)) out.deepLink.branch = l.branch;
      }
      return out;
    }
    case "account":
      return { kind: "account" };
    case "options":
      return { kind: "options" };
    case "terminal": {
      if (!filled(v.hostId)) return null;
      const out: View = { kind: "terminal", hostId: v.hostId };
      if (filled(v.cwd)) out.cwd = v.cwd;
      return out;
    }
    default:
      return null;
  }
}

export function restoreHistory(bare: unknown): History {
  if (!isObj(bare) || !Array.isArray(bare.stack) || typeof bare.index !== "number") return startHistory();
  const at = Math.min(Math.max(0, Math.floor(bare.index)), bare.stack.length - 1);
  const stack: View[] = [];
  let index = -1;
  (bare.stack as unknown[]).forEach((raw, i) => {
    const v = restoreView(raw);
    if (!v) return;
    stack.push(v);
    if (i <= at) index = stack.length - 1;
  });
  if (stack.length === 0 || index < 0) return startHistory();
  return { stack: stack.slice(-historyCap), index: Math.max(0, index - Math.max(0, stack.length - historyCap)) };
}

/** The neighbour chat in the sidebar order, wrapping at both ends. */
export function neighbourChat<T extends { hostId: string; sessionId: string }>(
  order: T[],
  open: { hostId: string; sessionId: string } | null,
  direction: 1 | -1,
): T | null {
  if (order.length === 0) return null;
  const i = open ? order.findIndex((c) => c.hostId === open.hostId && c.sessionId === open.sessionId) : -1;
  if (i < 0) return direction === 1 ? order[0]! : order[order.length - 1]!;
  return order[(i + direction + order.length) % order.length]!;
}
