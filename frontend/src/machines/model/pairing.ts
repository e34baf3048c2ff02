// Pairing strings (what `gw p2p` prints), the paired-machine entries kept on this device, and
// the approval codes that `gw login` prints.
import { anyConfigured } from "./account";

const pairingPrefix = "palvenorp2p1:";
const wholeStringText = "Paste the whole pairing string `gw p2p` prints (starts with palvenorp2p1:).";
const invalidStringText = "That doesn't look like a valid pairing string.";
/** Pasted text beyond this is not a pairing string (they are a few hundred characters). */
const maxPairingChars = 16_384;

interface PairingPayload {
  id: string;
  relays: string[];
  token: string;
}

export interface PairedMachine {
  id: string;
  label: string;
  addr: string;
  pairedAt?: number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

function decodeBase64Url(text: string): string | null {
  const b64 = text.replace(/-/g, "+").replace(/_/g, "/");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(b64)) return null;
  const padded = b64.replace(/=+$/, "");
  if (padded.length % 4 === 1) return null;
  try {
    const bin = atob(padded + "=".repeat((4 - (padded.length % 4)) % 4));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

export function parsePairing(text: string): PairingPayload | null {
  const t = text.trim();
  if (!t.startsWith(pairingPrefix) || t.length > maxPairingChars) return null;
  const json = decodeBase64Url(t.slice(pairingPrefix.length));
  if (json === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(json);
  } catch {
    return null;
  }
  if (!isObj(v) || typeof v.id !== "string" || v.id === "" || typeof v.token !== "string") return null;
  if (!Array.isArray(v.relays)) return null;
  const relays = v.relays.filter((r): r is string => typeof r === "string");
  if (relays.length !== v.relays.length) return null;
  return { id: v.id, relays, token: v.token };
}

export const defaultLabel = (endpointId: string) => `${endpointId.slice(0, 10)}…`;

type PairingCheck =
  | { ok: true; entry: PairedMachine; pairing: string }
  | { ok: false; error: string };

export function checkPairing(text: string, label: string): PairingCheck {
  const t = text.trim();
  if (!t.startsWith(pairingPrefix)) return { ok: false, error: wholeStringText };
  const p = parsePairing(t);
  if (!p) return { ok: false, error: invalidStringText };
  const typed = label.trim();
  return { ok: true, entry: { id: `p2p:${p.id}`, label: typed === "" ? defaultLabel(p.id) : typed, addr: p.id }, pairing: t };
}

interface StoredMachines {
  machines: PairedMachine[];
  /** host id → pairing string still to be handed to the native side */
  pending: Map<string, string>;
}

/** Reads the stored list field by field; entries that fail are skipped. */
export function pairedFromBare(bare: unknown): StoredMachines {
  const machines: PairedMachine[] = [];
  const pending = new Map<string, string>();
  if (!Array.isArray(bare)) return { machines, pending };
  for (const e of bare) {
    if (!isObj(e) || typeof e.id !== "string" || typeof e.label !== "string" || typeof e.addr !== "string") continue;
    if (e.pairedAt !== undefined && (typeof e.pairedAt !== "number" || !Number.isFinite(e.pairedAt))) continue;
    if (e.dnsName !== undefined && typeof e.dnsName !== "string") continue;
    if (e.pairing !== undefined && typeof e.pairing !== "string") continue;
    if (typeof e.pairing === "string") {
      if (!parsePairing(e.pairing)) continue;
    } else if (!e.id.startsWith("p2p:")) continue;
    if (machines.some((m) => m.id === e.id)) continue;
    const m: PairedMachine = { id: e.id, label: typeof e.dnsName === "string" ? e.dnsName : e.label, addr: e.addr };
    if (typeof e.pairedAt === "number") m.pairedAt = e.pairedAt;
    machines.push(m);
    if (typeof e.pairing === "string") pending.set(e.id, e.pairing.trim());
  }
  return { machines, pending };
}

export function pairedToBare(s: StoredMachines): Obj[] {
  return s.machines.map((m) => {
    const out: Obj = { id: m.id, label: m.label, addr: m.addr };
    if (m.pairedAt !== undefined) out.pairedAt = m.pairedAt;
    const p = s.pending.get(m.id);
    if (p !== undefined) out.pairing = p;
    return out;
  });
}

/** Adds an entry, or replaces the one with the same id keeping its label. */
export function addMachine(list: readonly PairedMachine[], entry: PairedMachine): PairedMachine[] {
  const i = list.findIndex((m) => m.id === entry.id);
  if (i < 0) return [...list, entry];
  const out = list.slice();
  out[i] = { ...entry, label: list[i]!.label };
  return out;
}

// Approval codes: 8 characters without vowels, 0 or 1, shown as XXXX-XXXX.
const codeAlphabet = /^[BCDFGHJKLMNPQRSTVWXZ2-9]{8}$/;

export function formatCodeInput(text: string): string {
  const kept = text.toUpperCase().replace(/[^A-Z2-9]/g, "").slice(0, 8);
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}

export const codeOf = (text: string) => text.toUpperCase().replace(/[^A-Z0-9]/g, "");
export const isValidCode = (text: string) => codeAlphabet.test(codeOf(text));

// Why a typed code is refused: it holds a letter or digit no code has (a vowel is kept and
// leaves Approve off, a 0 or 1 is dropped as it is typed).
export const refusedCodeText = "Codes have no vowels, 0 or 1: type the code as gw login shows it.";
export const holdsForeignCodeCharacters = (typed: string) => /[AEIOUY01]/.test(typed.toUpperCase());

/**
 * Whether a pairing form that offers sign-in shows the relay sign-in prompt: while nothing
 * parses, while no relay is configured (or the configuration is not known), or when the
 * string's relays include a configured one; a machine on a self-hosted relay needs no account.
 */
export function relaySignInOffered(relays: readonly string[] | null, configured: readonly string[] | null): boolean {
  return relays === null || configured === null || configured.length === 0 || anyConfigured(relays, configured);
}
