// The error values a gateway call can reject with, the predicates that tell them apart and
// the one rule that turns any failure into one line of text.

type Obj = Record<string, unknown>;

const isObject = (e: unknown): e is Obj => typeof e === "object" && e !== null;

/** One member of a value that may be anything (undefined when it is not an object). */
export const memberOf = (v: unknown, name: string): unknown => (isObject(v) ? v[name] : undefined);

export const isIncompatible = (e: unknown): boolean => isObject(e) && e.type === "incompatible";
export const isTimeout = (e: unknown): boolean => isObject(e) && e.type === "timeout";
export const isNotConnected = (e: unknown): boolean => isObject(e) && e.type === "not_connected";
export const isMethodNotFound = (e: unknown): boolean => isObject(e) && e.code === -32601;
export const isInvalidParams = (e: unknown): boolean => isObject(e) && e.code === -32602;
export const isUnknownParam = (e: unknown, param: string): boolean =>
  isInvalidParams(e) && String(memberOf(e, "message") ?? "").includes(`\`${param}\``);
export const needsInteractive = (e: unknown): boolean =>
  isObject(e) && "needs_interactive" in e && Boolean(e.needs_interactive);

const versionText = (v: unknown): string => (typeof v === "string" && v !== "" ? v : "unknown");

function stringForm(e: unknown): string {
  try {
    return String(e);
  } catch {
    return Object.prototype.toString.call(e);
  }
}

/** One line of text for any command or gateway failure. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message !== "" ? e.message : stringForm(e);
  if (isObject(e)) {
    if (typeof e.message === "string" && e.message !== "") return e.message;
    if (isIncompatible(e)) {
      return `Gateway is incompatible (gateway ${versionText(e.gateway)} · app expects ${versionText(e.expected)})`;
    }
    if (isTimeout(e)) {
      const subject = e.host_id === "local" ? "The local gateway" : `Gateway "${String(e.host_id)}"`;
      return `${subject} did not answer within ${Math.round(Number(e.ms) / 1000)}s`;
    }
    try {
      const json = JSON.stringify(e);
      if (json !== undefined) return json;
    } catch {
      /* not representable as JSON: fall through to the string form */
    }
  }
  return stringForm(e);
}
