// A list from a gateway: the entries that fit the schema, the rest left out; not a list: none.
import type { z } from "zod";

export function each<T extends z.ZodTypeAny>(schema: T, v: unknown): Array<z.output<T>> {
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    const r = schema.safeParse(x);
    return r.success ? [r.data as z.output<T>] : [];
  });
}
