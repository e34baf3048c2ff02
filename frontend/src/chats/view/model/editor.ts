// Opening a chat's folder in a desktop editor: which editor is current, what an open that
// failed says, and the texts of the open flow.
import { isObj } from "../../model/json";

export interface EditorEntry {
  id: string;
  name: string;
  installed: boolean;
}

export type ProblemKind = "needs_ssh_config" | "update_gw" | "unavailable" | "not_installed" | "failed";

export interface OpenProblem {
  kind: ProblemKind;
  message: string;
  editor: string;
  hostId: string;
  path: string;
}

const kinds: readonly ProblemKind[] = ["needs_ssh_config", "update_gw", "unavailable", "not_installed", "failed"];
const isKind = (v: unknown): v is ProblemKind => typeof v === "string" && (kinds as readonly string[]).includes(v);

/** The installed editors and the current one: the chosen editor when installed, else the first. */
export function currentEditor(list: readonly EditorEntry[], chosen: string | null): { installed: EditorEntry[]; current: EditorEntry | null } {
  const installed = list.filter((e) => e.installed);
  return { installed, current: installed.find((e) => e.id === chosen) ?? installed[0] ?? null };
}

/** An open's error as a problem: an object with a known kind keeps it and its message (or
 * ""); anything else is `failed` with the error's text. */
export function openProblem(err: unknown, text: string, target: { editor: string; hostId: string; path: string }): OpenProblem {
  if (isObj(err) && isKind(err.kind)) return { kind: err.kind, message: typeof err.message === "string" ? err.message : "", ...target };
  return { kind: "failed", message: text, ...target };
}

/** The id of the one-shot open's notice: repeated opens of the same target share it. */
export const openNoticeId = (hostId: string, path: string): string => `editor-open-${hostId}-${path}`;

const optionsHint = " (Options › Machines)";

/** An `update_gw` message without its pointer to Options when the sync control shows beside it. */
export function updateMessage(message: string, syncShown: boolean): string {
  return syncShown && message.endsWith(optionsHint) ? message.slice(0, -optionsHint.length) : message;
}

export const sshConfigText = "Adds Palvenor hosts to ~/.ssh/config";
