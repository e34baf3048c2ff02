// The account status, the backend (site and relay) view and the texts the Account section
// derives from them.
import { z } from "zod";
import { relativeTime } from "./texts";

const user = z.object({ name: z.string().catch(""), email: z.string().catch(""), email_verified: z.boolean().catch(true) });

export const accountStatusSchema = z.discriminatedUnion("state", [
  z.object({ state: z.literal("signed_out"), reason: z.string().nullish() }),
  z.object({
    state: z.literal("signing_in"),
    user_code: z.string(),
    verification_url: z.string(),
    expires_at_ms: z.number(),
  }),
  z.object({
    state: z.literal("signed_in"),
    user: user,
    site_origin: z.string(),
    checked_at_ms: z.number().nullish(),
    last_error: z.string().nullish(),
  }),
]);
export type AccountStatus = z.infer<typeof accountStatusSchema>;

export function parseAccountStatus(v: unknown): AccountStatus | null {
  const r = accountStatusSchema.safeParse(v);
  return r.success ? r.data : null;
}

const sourced = z.object({
  value: z.string().catch(""),
  source: z.string().catch("default"),
  fallback: z.string().catch(""),
});
export const backendViewSchema = z.object({ site_origin: sourced, relay_url: sourced });
export type BackendView = z.infer<typeof backendViewSchema>;

export function parseBackendView(v: unknown): BackendView | null {
  const r = backendViewSchema.safeParse(v);
  return r.success ? r.data : null;
}

function originOf(url: string): string | null {
  try {
    const u = new URL(url);
    return u.origin === "null" ? null : u.origin;
  } catch {
    return null;
  }
}

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function siteOf(s: AccountStatus): string | null {
  if (s.state === "signed_in") return s.site_origin;
  if (s.state === "signing_in") return originOf(s.verification_url);
  return null;
}

export function countdownText(expiresAtMs: number, now: number): string {
  const left = expiresAtMs - now;
  if (left <= 0) return "Code expired";
  const secs = Math.floor(left / 1000);
  return `Expires in ${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`;
}

export const splitRelays = (value: string) => value.split(/[\s,]+/).filter((p) => p !== "");
const noTrailing = (s: string) => s.replace(/\/+$/, "");

export function sameUrl(a: string, b: string): boolean {
  try {
    const ua = new URL(a);
    const ub = new URL(b);
    return ua.origin === ub.origin && noTrailing(ua.pathname) === noTrailing(ub.pathname);
  } catch {
    return noTrailing(a) === noTrailing(b);
  }
}

export const anyConfigured = (relays: readonly string[], configured: readonly string[]) =>
  relays.some((r) => configured.some((c) => sameUrl(r, c)));

export const sameSet = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((x) => b.some((y) => sameUrl(x, y)));

export const envVariable = { site: "PALVENOR_SITE_ORIGIN", relay: "PALVENOR_RELAY_URL" } as const;

export function sourceText(source: string, which: keyof typeof envVariable): string {
  switch (source) {
    case "env":
      return `set by ${envVariable[which]}`;
    case "saved":
      return "set on this device";
    case "build":
      return "this build's default";
    default:
      return "default";
  }
}

export function serverSummary(b: BackendView): string {
  const site = hostOf(b.site_origin.value);
  const relays = splitRelays(b.relay_url.value).map(hostOf).join(", ");
  if (relays === `relay.${site}` || relays === "") return site;
  return `${site} · relay ${relays}`;
}

/** A value to save: trimmed, without trailing slashes; empty or the fallback means the default. */
export function normaliseServerValue(value: string, fallback: string): string | null {
  const v = noTrailing(value.trim());
  if (v === "" || v === noTrailing(fallback.trim())) return null;
  return v;
}

export const voiceMinutesText = (usedMs: number, limit: number) => `${Math.ceil(usedMs / 60_000)} of ${limit} min used`;

/** An account machine's status line: nothing while online, else when it was last seen. */
export function accountMachineStatus(m: { online: boolean; last_seen_at_ms: number | null }, now: number): string {
  if (m.online) return "";
  return m.last_seen_at_ms == null ? "Offline" : `Offline · seen ${relativeTime(m.last_seen_at_ms, now)}`;
}

/** An account machine's tooltip: its id, then each relay on its own line. */
export const accountMachineTip = (m: { id: string; relays: readonly string[] }) => [`Machine ${m.id.slice(0, 16)}…`, ...m.relays].join("\n");
