// The texts that name machines and their state, and the relative times and durations shared
// by the machine screens.

/** The health of a host as the connection store derives it. */
type Health = "up" | "unhealthy" | "offline";
const healthLabels: Record<Health, string> = { up: "connected", unhealthy: "unhealthy", offline: "offline" };

const minute = 60_000;
const hour = 60 * minute;
const day = 24 * hour;

const isThisComputer = (kind: string | undefined, id: string): boolean =>
  kind === "local" || (kind === undefined && id === "local");

export function displayLabel(label: string, kind: string | undefined, id: string): string {
  const t = label.trim().toLowerCase();
  if (isThisComputer(kind, id) && (t === "local" || t === "this machine")) return "This machine";
  return label;
}

export function locationTag(kind: string | undefined, id: string, phone = false): string | null {
  if (phone) return null;
  return isThisComputer(kind, id) ? "(local)" : "(remote)";
}

interface NamedHost {
  id: string;
  label: string;
  kind?: string;
}

export function labelOfHost(id: string | null | undefined, hosts: readonly NamedHost[]): string {
  if (!id) return "";
  const h = hosts.find((x) => x.id === id);
  if (h) return displayLabel(h.label, h.kind, h.id);
  if (id === "local") return "This machine";
  return id;
}

function shortAge(from: number, now: number): string {
  const m = Math.max(0, Math.floor((now - from) / minute));
  if (m < 1) return "now";
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h`;
  return `${Math.floor(h / 24)}d`;
}

export function statusWord(health: Health, lastSeen: number | undefined, now: number): string {
  const word = healthLabels[health];
  if (health === "offline" && lastSeen !== undefined) return `${word} · ${shortAge(lastSeen, now)}`;
  return word;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

function shortDate(at: number, now: number): string {
  const d = new Date(at);
  const opts: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };
  if (d.getFullYear() !== new Date(now).getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString(undefined, opts);
}

export function relativeTime(at: number, now: number): string {
  const n = now - at;
  if (n < 45_000) return "just now";
  const r = Math.round(n / minute);
  if (r < 60) return `${r} min ago`;
  const h = Math.round(n / hour);
  if (h === 1) return "1 hour ago";
  if (h < 24) return `${h} hours ago`;
  const d = Math.round(n / day);
  if (d < 2) return "yesterday";
  if (d < 7) return `${d} days ago`;
  return shortDate(at, now);
}

export function clockTime(at: number, now: number): string {
  const d = new Date(at);
  const time = d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  return sameDay(d, new Date(now)) ? time : `${shortDate(at, now)}, ${time}`;
}

export function lastSeenLine(health: Health, lastSeen: number | undefined, now: number): string | null {
  if (health !== "offline" || lastSeen === undefined) return null;
  return `Last seen ${relativeTime(lastSeen, now)} · ${clockTime(lastSeen, now)}`;
}

export function duration(ms: number): string {
  const total = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  const units: Array<[number, string]> = [
    [Math.floor(total / 86_400), "d"],
    [Math.floor((total % 86_400) / 3600), "h"],
    [Math.floor((total % 3600) / 60), "m"],
    [total % 60, "s"],
  ];
  const first = units.findIndex(([n]) => n > 0);
  if (first < 0 || first === units.length - 1) return `${total % 60}s`;
  const [a, ua] = units[first]!;
  const [b, ub] = units[first + 1]!;
  return b === 0 ? `${a}${ua}` : `${a}${ua} ${b}${ub}`;
}

interface KeepAwake {
  holding?: boolean;
  reason?: string | null;
  mode?: string;
  on_battery?: boolean;
  running?: number;
}

export function keepAwakeLine(k: KeepAwake): string {
  const n = typeof k.running === "number" && k.running > 0 ? Math.floor(k.running) : 0;
  const running = n === 1 ? "1 chat running" : `${n} chats running`;
  let text: string;
  if (k.holding) text = n > 0 ? `Keeping awake · ${running}` : "Keeping awake";
  else if (k.reason) text = `Can't keep awake: ${k.reason}`;
  else if (k.mode === "never") text = "Not keeping awake";
  else text = "Keeps awake while agents run";
  if (k.on_battery && k.mode !== "never") text += " · Sleeps if the lid closes";
  return text;
}

/** Names joined by ", " with a final " and ". */
export function andList(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}
