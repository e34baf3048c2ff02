// The chat header: which optional items fit the measured width, and the usage-limit texts.
import { isObj } from "../../model/json";

export interface HeaderInputs {
  width: number;
  sidebarHidden: boolean;
  /** 92 on macOS in the app or in a desktop browser, else 34. */
  sidebarControlWidth: number;
  iconButtons: number;
  agentName: string | null;
  contextPercentKnown: boolean;
  limit: "none" | "plain" | "with-alternative";
  title: string;
  branch: string | null;
  tokenText: string | null;
  issueText: string | null;
  parentTitle: string | null;
}

interface HeaderKept {
  parent: boolean;
  branch: boolean;
  tokens: boolean;
  issue: boolean;
}

const smallChar = 6.6;
const monoChar = 7.3;
const titleChar = 7.3;
const gap = 14;

/** Drops parent, branch, tokens and issue, in that order, until the rest fits. */
export function headerLayout(h: HeaderInputs): HeaderKept {
  let available =
    h.width - 40 - (h.sidebarHidden ? h.sidebarControlWidth : 0) - 32 * h.iconButtons -
    (h.agentName ? h.agentName.length * smallChar + gap : 0) - (h.contextPercentKnown ? 86 : 0) -
    (h.limit === "with-alternative" ? 504 : h.limit === "plain" ? 304 : 0);
  available = Math.max(0, available);
  const widths: Record<keyof HeaderKept, number> = {
    parent: h.parentTitle !== null ? Math.min(240, 34 + h.parentTitle.length * smallChar) + gap : 0,
    branch: h.branch ? h.branch.length * monoChar + gap : 0,
    tokens: h.tokenText ? h.tokenText.length * monoChar + gap : 0,
    issue: h.issueText ? 36 + h.issueText.length * smallChar + gap : 0,
  };
  const kept: HeaderKept = { parent: h.parentTitle !== null, branch: !!h.branch, tokens: !!h.tokenText, issue: !!h.issueText };
  const needed = () =>
    Math.min(320, Math.max(120, h.title.length * titleChar)) +
    (Object.keys(kept) as Array<keyof HeaderKept>).reduce((n, k) => n + (kept[k] ? widths[k] : 0), 0);
  for (const k of ["parent", "branch", "tokens", "issue"] as const) {
    if (needed() <= available) break;
    kept[k] = false;
  }
  return kept;
}

const limitWindowName: Record<string, string> = { session: "5-hour", weekly: "weekly", monthly: "monthly" };

export interface LimitWait {
  window: string;
  resets_at_ms?: number | null;
  resume_at_ms?: number | null;
  attempts: number;
  alternatives: Array<{ name: string; account: string; usage?: { session_used_pct?: number | null; weekly_used_pct?: number | null } | null }>;
}

interface LimitTexts {
  phrase: string;
  explanation: string;
  button: "Cancel" | "Continue then" | "Continue later";
}

// A time the page can show: a date within the range of the platform's dates.
const shownTime = (v: unknown): number | null => (typeof v === "number" && Math.abs(v) <= 8.64e15 ? v : null);
const percent = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The limit wait of a chat's state, or null when there is none (or it is not one). */
export function readLimitWait(raw: unknown): LimitWait | null {
  if (!isObj(raw) || typeof raw.window !== "string") return null;
  const alternatives = (Array.isArray(raw.alternatives) ? raw.alternatives : [])
    .filter(isObj)
    .flatMap((a) => {
      if (typeof a.name !== "string" || typeof a.account !== "string") return [];
      const u = isObj(a.usage) ? { session_used_pct: percent(a.usage.session_used_pct), weekly_used_pct: percent(a.usage.weekly_used_pct) } : null;
      return [{ name: a.name, account: a.account, usage: u }];
    });
  return {
    window: raw.window,
    resets_at_ms: shownTime(raw.resets_at_ms),
    resume_at_ms: shownTime(raw.resume_at_ms),
    attempts: typeof raw.attempts === "number" && Number.isFinite(raw.attempts) ? raw.attempts : 0,
    alternatives,
  };
}

/** The limit control's phrase, its explanation and its main button, at a given time. */
export function limitTexts(w: LimitWait, now: number, time: (ms: number) => string): LimitTexts {
  const reset = typeof w.resets_at_ms === "number" ? w.resets_at_ms : null;
  const resume = typeof w.resume_at_ms === "number" ? w.resume_at_ms : null;
  const ahead = reset !== null && reset > now;
  // Only the window names of the table: a name such as "constructor" is no window.
  const name = Object.hasOwn(limitWindowName, w.window) ? (limitWindowName[w.window] as string) : "usage";
  const phrase = resume === null ? (ahead ? `resets at ${time(reset)}` : "paused") : ahead ? `continues at ${time(resume)}` : `checking again at ${time(resume)}`;
  let explanation: string;
  if (resume !== null && ahead) {
    explanation = `The ${name} limit resets at ${time(reset)}. Palvenor sends “continue” in this chat 30 seconds later.`;
  } else if (resume !== null) {
    explanation = `The agent didn't say when its limit resets. Palvenor sends “continue” at ${time(resume)} to check${w.attempts >= 1 ? ", then waits longer each time it's still limited" : ""}.`;
  } else if (reset !== null) {
    explanation = `The ${name} limit resets at ${time(reset)}. Nothing is sent until you do.`;
  } else {
    explanation = "The agent didn't say when its limit resets. Nothing is sent until you do.";
  }
  return { phrase, explanation, button: resume !== null ? "Cancel" : reset !== null ? "Continue then" : "Continue later" };
}

/** The tooltip of "Continue on" another account. */
export function alternativeTooltip(alts: LimitWait["alternatives"]): string {
  const [first, ...rest] = alts;
  if (!first) return "";
  let t = first.name;
  const u = first.usage;
  if (u) {
    if (typeof u.session_used_pct === "number") t += ` · 5h ${Math.round(u.session_used_pct)}%`;
    if (typeof u.weekly_used_pct === "number") t += ` · weekly ${Math.round(u.weekly_used_pct)}%`;
  } else t += " · API billing";
  t += ". Moves this chat to it and sends “continue”.";
  if (rest.length > 0) t += ` Also free: ${rest.map((a) => a.name).join(", ")}.`;
  return t;
}
