// Turning a thrown value into an error report: description, filtering and shortening.

interface ErrorReport {
  name: string;
  message: string;
  stack: string | null;
}

export const maxReports = 10;
export const maxStack = 8000;
const maxMessage = 400;
const quotedSpanLimit = 40;

export const ignoredMessages = new Set([
  "Script error.",
  "ResizeObserver loop completed with undelivered notifications.",
]);

function isErrorLike(v: unknown): v is { name: unknown; message: unknown; stack?: unknown } {
  return v instanceof Error || (typeof v === "object" && v !== null && "message" in v && "name" in v);
}

export function describeThrown(v: unknown): ErrorReport {
  if (isErrorLike(v)) {
    return {
      name: String(v.name),
      message: String(v.message),
      stack: typeof v.stack === "string" ? v.stack : null,
    };
  }
  const kind = v === null ? "object" : typeof v;
  return { name: "NonError", message: `a ${kind} was thrown`, stack: null };
}

/** Long quoted spans (paths, ids, user text) become a quote pair around "…"; then a length cap. */
export function shortenMessage(message: string): string {
  const spans = /(["'`])([^"'`]*)\1/g;
  const out = message.replace(spans, (whole, q: string, inner: string) =>
    inner.length > quotedSpanLimit ? `${q}…${q}` : whole,
  );
  return out.slice(0, maxMessage);
}
