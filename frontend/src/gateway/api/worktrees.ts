// Validation at the edge of the worktree lists of a project (`worktree.hidden`,
// `worktree.unattached`): records without a path are dropped; a missing branch reads as a
// detached HEAD.
import { z } from "zod";

const record = z.object({ path: z.string().min(1), branch: z.string().catch("HEAD"), status: z.string().catch("") }).strip();

export type WorktreeRecord = z.infer<typeof record>;

export function worktreeRecords(v: unknown): WorktreeRecord[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    const r = record.safeParse(x);
    return r.success ? [r.data] : [];
  });
}
