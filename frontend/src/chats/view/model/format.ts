// Number, duration and time texts shared by the chat screens.

const fixed = (n: number, digits: number) => n.toFixed(digits).replace(/\.0+$|(\.\d*[1-9])0+$/, "$1");

/** Compact counts: 1.23k, 45.6k, 123k, 1.23M, 12.3M, 1.23B. */
export function compactCount(n: number): string {
  if (!Number.isFinite(n)) return "";
  const a = Math.abs(n);
  if (a >= 1e9) return `${fixed(n / 1e9, a < 1e10 ? 2 : 1)}B`;
  if (a >= 1e6) return `${fixed(n / 1e6, a < 1e7 ? 2 : 1)}M`;
  if (a >= 1e3) return `${fixed(n / 1e3, a < 1e5 ? 1 : 0)}k`;
  return String(Math.round(n));
}

/** Money: "$" with four decimals between 0 and 0.01, two otherwise. */
export function money(usd: number): string {
  return `$${usd.toFixed(usd > 0 && usd < 0.01 ? 4 : 2)}`;
}

/** The compact duration: the largest non-zero unit and the next one when non-zero (2d 3h, 7m 30s, 12s). */
export function compactDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(totalSeconds) ? totalSeconds : 0));
  const units: Array<[number, string]> = [
    [Math.floor(s / 86400), "d"],
    [Math.floor((s % 86400) / 3600), "h"],
    [Math.floor((s % 3600) / 60), "m"],
    [s % 60, "s"],
  ];
  const first = units.findIndex(([v]) => v > 0);
  if (first === -1) return "0s";
  const out = [`${units[first]?.[0]}${units[first]?.[1]}`];
  const next = units[first + 1];
  if (next && next[0] > 0) out.push(`${next[0]}${next[1]}`);
  return out.join(" ");
}

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** Relative time: "just now", "5 min ago", "1 hour ago", "yesterday", "3 days ago", else a short date. */
export function relativeTime(atMs: number, nowMs: number): string {
  const diff = Math.max(0, nowMs - atMs);
  if (diff < 45_000) return "just now";
  if (diff < 3_600_000) return `${Math.max(1, Math.round(diff / 60_000))} min ago`;
  if (diff < 86_400_000) {
    const h = Math.floor(diff / 3_600_000);
    return h === 1 ? "1 hour ago" : `${h} hours ago`;
  }
  const days = Math.floor(diff / 86_400_000);
  if (days === 1) return "yesterday";
  if (days < 7) return `${days} days ago`;
  const d = new Date(atMs);
  const now = new Date(nowMs);
  const base = `${months[d.getMonth()]} ${d.getDate()}`;
  return d.getFullYear() === now.getFullYear() ? base : `${base}, ${d.getFullYear()}`;
}

/** UTF-8 size in KiB with one decimal. */
export function kibText(text: string): string {
  return (new TextEncoder().encode(text).length / 1024).toFixed(1);
}
