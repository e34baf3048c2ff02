// The composer's pure parts: the slash command list, ranking picker rows by the typed query,
// removing a whole token at the caret, and the texts that refuse a send.
import type { ComposerMention } from "../../model/mentions";

export interface SlashCommand {
  name: string;
  argument_hint?: string;
  description?: string;
}

/** Commands from the capabilities: entries with a text name. */
export function slashCommands(raw: unknown): SlashCommand[] {
  if (!Array.isArray(raw)) return [];
  const out: SlashCommand[] = [];
  for (const c of raw) {
    if (typeof c !== "object" || c === null) continue;
    const r = c as Record<string, unknown>;
    if (typeof r.name !== "string" || r.name === "") continue;
    const cmd: SlashCommand = { name: r.name.replace(/^\//, "") };
    if (typeof r.argument_hint === "string") cmd.argument_hint = r.argument_hint;
    if (typeof r.description === "string") cmd.description = r.description;
    out.push(cmd);
  }
  return out;
}

/** The command typed at the very start of the text, up to the caret; null when there is none. */
export function slashQuery(text: string, caret: number): string | null {
  if (!text.startsWith("/")) return null;
  const typed = text.slice(1, caret);
  if (caret < 1 || !/^[A-Za-z0-9_:-]*$/.test(typed)) return null;
  return typed;
}

/** Commands whose name starts with the query, then those that contain it (case ignored). */
export function matchCommands(commands: readonly SlashCommand[], query: string): SlashCommand[] {
  const q = query.toLowerCase();
  const starts = commands.filter((c) => c.name.toLowerCase().startsWith(q));
  const contains = commands.filter((c) => !c.name.toLowerCase().startsWith(q) && c.name.toLowerCase().includes(q));
  return [...starts, ...contains];
}

/** The text after choosing a command: "/" + name + a blank, then the rest without leading blanks. */
export function applyCommand(text: string, name: string): { text: string; caret: number } {
  const m = /^\/[A-Za-z0-9_:-]*/.exec(text);
  const rest = text.slice(m ? m[0].length : 0).replace(/^[ \t]+/, "");
  const head = `/${name} `;
  return { text: head + rest, caret: head.length };
}

/** A known command at the start of the text (for "Runs when the turn ends"). */
export function startsWithCommand(text: string, commands: readonly SlashCommand[]): boolean {
  const m = /^\/([A-Za-z0-9_:-]+)(\s|$)/.exec(text);
  return m !== null && commands.some((c) => c.name === m[1]);
}

/**
 * Rank of a label for the query: 0 when the query is empty or the label starts with it, 1
 * when it follows a blank, "-", "_", ":", a quote or "(", 2 inside a word, null without a
 * match (a query with "/" or "." never matches).
 */
export function labelRank(label: string, query: string): number | null {
  const q = query.toLowerCase();
  if (q === "") return 0;
  if (q.includes("/") || q.includes(".")) return null;
  const l = label.toLowerCase();
  if (l.startsWith(q)) return 0;
  let best: number | null = null;
  for (let at = l.indexOf(q); at >= 0; at = l.indexOf(q, at + 1)) {
    const prev = l[at - 1] ?? "";
    const r = /[\s\-_:"'(]/.test(prev) ? 1 : 2;
    if (best === null || r < best) best = r;
    if (best === 1) break;
  }
  return best;
}

/** The rows of one group, ranked (ties keep their order), capped; and how many were hidden. */
export function rankGroup<T>(rows: readonly T[], label: (t: T) => string, query: string, cap: number): { shown: T[]; hidden: number } {
  const ranked = rows
    .map((r, i) => ({ r, i, k: labelRank(label(r), query) }))
    .filter((x): x is { r: T; i: number; k: number } => x.k !== null)
    .sort((a, b) => a.k - b.k || a.i - b.i)
    .map((x) => x.r);
  return { shown: ranked.slice(0, cap), hidden: Math.max(0, ranked.length - cap) };
}

/** The token the key removes whole: Backspace with the caret at its end, Delete at its start. */
export function tokenAtCaret(mentions: readonly ComposerMention[], caret: number, key: "Backspace" | "Delete"): ComposerMention | null {
  return mentions.find((m) => (key === "Backspace" ? m.end === caret : m.start === caret)) ?? null;
}

const midTurnImages = "Images can't be sent mid-turn — remove them or stop the turn first";
const otherMachineFile = "A referenced file belongs to another machine. Remove it and select it again.";

/** Why a send is refused before it goes out, or null. */
export function refuseSend(o: {
  mentions: readonly ComposerMention[];
  hostId: string;
  attachments: number;
  steering: boolean;
}): string | null {
  if (o.mentions.some((m) => m.reference.type === "file_reference" && m.hostId !== o.hostId)) return otherMachineFile;
  if (o.steering && o.attachments > 0) return midTurnImages;
  return null;
}
