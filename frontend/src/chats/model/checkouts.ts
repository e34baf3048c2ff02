// A checkout a chat used (the gateway's reader at the edge defines it), and whether it sits on
// its own base.

export type { Checkout } from "../../gateway/model/checkouts";

/** A checkout on its own base: the base is its branch, or a remote's copy of it. */
export const onOwnBase = (c: { branch: string | null; base_ref: string | null }): boolean =>
  c.branch !== null && c.base_ref !== null && (c.base_ref === c.branch || c.base_ref.endsWith(`/${c.branch}`));
