// Schemas built on their first use rather than as their module loads: zod builds every part of a
// schema as it is declared (each part an object with its methods bound to it), which on the page's
// start was a good share of its modules' run, for readers of answers that come only later.
import { z } from "zod";

/** The schema `build` gives, built once, when it first reads a value; it reads exactly as that
 * schema does. */
export function lazySchema<T extends z.ZodTypeAny>(build: () => T): z.ZodLazy<T> {
  let built: T | undefined;
  return z.lazy(() => (built ??= build()));
}
