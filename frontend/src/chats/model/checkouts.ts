// A checkout a chat used, as the gateway's reader at the edge gives it (gateway/api/worktrees),
// and whether it sits on its own base.

export interface Checkout {
  checkout: string;
  branch: string | null;
  head: string;
  base_ref: string | null;
  landed: string | null;
  is_worktree: boolean;
  repo_root: string | null;
  dirty: boolean;
  ahead: number;
  last_touched_ms: number;
}

/** A checkout on its own base: the base is its branch, or a remote's copy of it. */
export const onOwnBase = (c: { branch: string | null; base_ref: string | null }): boolean =>
  c.branch !== null && c.base_ref !== null && (c.base_ref === c.branch || c.base_ref.endsWith(`/${c.branch}`));
