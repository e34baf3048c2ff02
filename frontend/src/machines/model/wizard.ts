// The setup wizard's state: the chosen machine, its connection, the finished machines of this
// run, and what the screen derives from them.
import { counts, summaryText, type Counts, type RuntimeRow } from "./readiness";

export type Connection = "idle" | "connecting" | "ready" | "error";
export type Focus = "vantrels" | "credentials";

export interface Completed {
  id: string;
  label: string;
  rows: RuntimeRow[];
}

export interface WizardState {
  host: string | null;
  connection: Connection;
  version: string | null;
  error: { message: string; needsInteractive: boolean } | null;
  focus: Focus;
  completed: Completed[];
}

type WizardAction =
  | { type: "choose"; host: string | null }
  | { type: "connecting"; host: string }
  | { type: "connected"; host: string; version: string | null }
  | { type: "failed"; host: string; message: string; needsInteractive: boolean }
  | { type: "focus"; focus: Focus }
  | { type: "complete"; entry: Completed };

export const initialWizard = (host: string | null = null): WizardState => ({
  host,
  connection: "idle",
  version: null,
  error: null,
  focus: "vantrels",
  completed: [],
});

export function wizardReducer(s: WizardState, a: WizardAction): WizardState {
  switch (a.type) {
    case "choose":
      return { ...initialWizard(a.host), completed: s.completed };
    case "connecting":
      return a.host === s.host ? { ...s, connection: "connecting", error: null, version: null } : s;
    case "connected":
      return a.host === s.host ? { ...s, connection: "ready", version: a.version } : s;
    case "failed":
      return a.host === s.host ? { ...s, connection: "error", error: { message: a.message, needsInteractive: a.needsInteractive } } : s;
    case "focus":
      return { ...s, focus: a.focus };
    case "complete":
      return { ...initialWizard(null), completed: [...s.completed, a.entry] };
  }
}

export type Step = "choose" | "connect" | "vantrels" | "credentials";

export interface Derived {
  counts: Counts | null;
  blocking: RuntimeRow[];
  canFinish: boolean;
  settled: boolean;
  step: Step;
}

export function derive(s: WizardState, rows: RuntimeRow[] | undefined): Derived {
  const known = s.connection === "ready" && rows !== undefined;
  const c = known ? counts(rows) : null;
  const installed = known ? rows.filter((r) => r.installed) : [];
  const anyReady = installed.some((r) => r.auth !== "no");
  const blocking = anyReady ? [] : installed;
  const canFinish = known;
  const settled = canFinish && installed.length > 0 && blocking.length === 0;
  let step: Step;
  if (s.host === null) step = "choose";
  else if (s.connection !== "ready") step = "connect";
  else if (!known) step = "vantrels";
  else step = s.focus;
  return { counts: c, blocking, canFinish, settled, step };
}

export function footerStatus(s: WizardState, d: Derived, label: string): string {
  if (d.canFinish && d.counts) return summaryText(d.counts);
  if (s.completed.length > 0) return `${s.completed.length} machine${s.completed.length === 1 ? "" : "s"} set up`;
  switch (d.step) {
    case "choose":
      return "Choose a machine to begin";
    case "connect":
      return s.connection === "error" ? "Couldn't connect" : `Waiting for ${label} to connect`;
    default:
      return `Checking agents on ${label}`;
  }
}

export function primaryLabel(s: WizardState, d: Derived): string {
  if (d.step === "vantrels" && d.canFinish && d.counts && d.counts.needsSignIn > 0) return "Continue to credentials";
  const n = s.completed.length + (d.settled ? 1 : 0);
  return n > 1 ? `Finish with ${n} machines` : "Finish setup";
}

/** The primary button acts only once the machine is settled, or to finish with the machines already set up. */
export const primaryEnabled = (s: WizardState, d: Derived): boolean => d.settled || (s.completed.length > 0 && !d.canFinish);

export type StepState = "done" | "current" | "working" | "error" | "attention" | "inactive";

/** The Credentials step of the progress column: done as soon as nothing blocks, also while it is on screen. */
export function credentialsStepState(d: Derived): StepState {
  if (!d.counts) return "inactive";
  if (d.counts.installed > 0 && d.blocking.length === 0) return "done";
  return d.step === "credentials" ? "current" : "attention";
}

/** The machine whose choice "Finish" reports, or null when it cannot finish yet. */
export function finishTarget(s: WizardState, d: Derived): string | null {
  if (d.settled) return s.host;
  if (s.completed.length > 0 && !d.canFinish) return s.completed[s.completed.length - 1]!.id;
  return null;
}
