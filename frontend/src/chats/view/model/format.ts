// Number, duration and time texts shared by the chat screens.

/** Compact counts, with their decimals kept: 1.0k, 45.6k, 123k, 1.50M, 12.3M, 2.00B. */
export function compactCount(n: number): string {
  if (!Number.isFinite(n)) return "";
  const a = Math.abs(n);
  if (a >= 1e9) return `${(n / 1e9).toFixed(a < 1e10 ? 2 : 1)}B`;
  if (a >= 1e6) return `${(n / 1e6).toFixed(a < 1e7 ? 2 : 1)}M`;
  if (a >= 1e3) return `${(n / 1e3).toFixed(a < 1e5 ? 1 : 0)}k`;
  return String(Math.round(n));
}

/** A count with its thousands grouped: 1,234,567 (a count that is not a number reads 0). */
export function groupedCount(n: number): string {
  return (Number.isFinite(n) ? n : 0).toLocaleString("en-US", { maximumFractionDigits: 0 });
}

/** Money: "$" with four decimals between 0 and 0.01, two otherwise. */
export function money(usd: number): string {
  return `$${usd.toFixed(usd > 0 && usd < 0.01 ? 4 : 2)}`;
}

/** UTF-8 size in KiB with one decimal. */
export function kibText(text: string): string {
  return (new TextEncoder().encode(text).length / 1024).toFixed(1);
}
