// The origins of this window's forwards, kept in session storage so that a reload adopts the
// forwarder's forwards with what started them: forwarder id → {origin, sessionId}.
interface SavedOrigin {
  origin: "auto" | "manual";
  sessionId: string | null;
}

const maxEntries = 1000;

export function savedOriginsFromBare(bare: unknown): Record<string, SavedOrigin> {
  const out: Record<string, SavedOrigin> = {};
  if (typeof bare !== "object" || bare === null || Array.isArray(bare)) return out;
  for (const [id, v] of Object.entries(bare).slice(0, maxEntries)) {
    if (id === "" || typeof v !== "object" || v === null) continue;
    const r = v as Record<string, unknown>;
    if (r.origin !== "auto" && r.origin !== "manual") continue;
    out[id] = { origin: r.origin, sessionId: typeof r.sessionId === "string" ? r.sessionId : null };
  }
  return out;
}

export function savedOriginsOf(forwards: ReadonlyArray<{ id: string; origin: "auto" | "manual"; sessionId: string | null }>): Record<string, SavedOrigin> {
  const out: Record<string, SavedOrigin> = {};
  for (const f of forwards) if (f.id !== "") out[f.id] = { origin: f.origin, sessionId: f.sessionId };
  return out;
}
