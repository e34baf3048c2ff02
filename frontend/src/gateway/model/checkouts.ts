// A checkout a chat used (`session.checkouts`), the one record the chat's changes, the worktrees
// screen and the archive prompt read (through gateway/api/worktrees). The path is `checkout`; a
// record that names it `path` or `worktree_path` instead is read too. An empty branch reads as none.
import { z } from "zod";

const withPath = (v: unknown): unknown => {
  if (typeof v !== "object" || v === null || Array.isArray(v) || ("checkout" in v && typeof v.checkout === "string")) return v;
  const other = "path" in v && typeof v.path === "string" ? v.path : "worktree_path" in v ? v.worktree_path : undefined;
  return { ...v, checkout: other };
};

const checkoutFields = z
  .object({
    checkout: z.string().min(1),
    branch: z.string().nullable().catch(null).transform((b) => (b === "" ? null : b)),
    head: z.string().catch(""),
    base_ref: z.string().nullable().catch(null),
    landed: z.string().nullable().catch(null),
    is_worktree: z.boolean().catch(false),
    repo_root: z.string().nullable().catch(null),
    dirty: z.boolean().catch(false),
    ahead: z.number().finite().nonnegative().catch(0),
    last_touched_ms: z.number().finite().catch(0),
  })
  .strip();
export const checkoutRecord = z.preprocess(withPath, checkoutFields);

export type Checkout = z.infer<typeof checkoutRecord>;
