// A cheap size estimate of a JSON-like value that stops counting once past the limit.

export function estimateSize(value: unknown, limit: number): number {
  let total = 0;
  const stack: unknown[] = [value];
  while (stack.length > 0 && total <= limit) {
    const v = stack.pop();
    if (typeof v === "string") total += v.length;
    else if (typeof v === "number" || typeof v === "boolean") total += 8;
    else if (Array.isArray(v)) for (const x of v) stack.push(x);
    else if (typeof v === "object" && v !== null) {
      for (const [k, x] of Object.entries(v)) {
        total += k.length;
        stack.push(x);
      }
    }
  }
  return total;
}

export const transcriptMaxBytes = 2_000_000;
export const transcriptMaxRecords = 40;
export const transcriptMaxTotal = 10_000_000;
export const transcriptMemoryRecords = 5;
