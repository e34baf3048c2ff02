// Validation at the edge of the worktree methods' answers: a project's worktree lists, a
// merge's outcome and the checkouts a chat used. Records without a path are dropped; in the
// lists of archived chats' worktrees a missing branch reads as a detached HEAD.
import type { QueryClient } from "@tanstack/query-core";
import { z } from "zod";
import { fieldReply, listReply, request } from "../client";
import { replyAny } from "../model/replies";
import { worktreeChoice } from "./screens";
import { checkoutRecord, type Checkout } from "../model/checkouts";
import { each } from "./each";
import { queryKeys } from "../keys";

const record = z.object({ path: z.string().min(1), branch: z.string().catch("HEAD"), status: z.string().catch("") }).strip();

export type WorktreeRecord = z.infer<typeof record>;

export function worktreeRecords(v: unknown): WorktreeRecord[] {
  return each(record, v);
}

// A project's worktrees (`worktree.list`, `worktree.create`): `status` reads "dirty",
// "missing" or anything else for a clean one.
const listed = z
  .object({
    id: z.string().catch(""),
    path: z.string().min(1),
    branch: z.string().nullable().catch(null),
    base_ref: z.string().nullable().catch(null),
    status: z.string().catch(""),
  })
  .strip();

export type ProjectWorktree = z.infer<typeof listed>;

export function projectWorktrees(v: unknown): ProjectWorktree[] {
  return each(listed, v);
}

export function projectWorktree(v: unknown): ProjectWorktree | null {
  const r = listed.safeParse(v);
  return r.success ? r.data : null;
}

const outcome = z.union([
  z.object({ type: z.literal("merged"), commit: z.string().catch("") }).strip(),
  z
    .object({
      type: z.literal("conflicts"),
      files: z.array(z.unknown()).catch([]).transform((xs) => xs.filter((x): x is string => typeof x === "string")),
    })
    .strip(),
]);

export type MergeOutcome = z.infer<typeof outcome>;

/** A merge's outcome; anything else is an error the caller shows. */
export function mergeOutcome(v: unknown): MergeOutcome {
  const r = outcome.safeParse(v);
  if (!r.success) throw new Error("The gateway answered the merge with something unreadable.");
  return r.data;
}


/** The checkouts a chat used, for their reader (`checkoutRecords`). */
export const sessionCheckoutList = (host: string, given: { session_id: string }) =>
  listReply(host, "session.checkouts", given, "checkouts");

/** The records of a `session.checkouts` list; records without a path are dropped. */
export function checkoutRecords(v: unknown): Checkout[] {
  return each(checkoutRecord, v);
}

export const worktreeApi = {
  list: (host: string, given: { workspace_path: string }) => listReply(host, "worktree.list", given, "worktrees"),
  create: (host: string, given: { workspace_path: string; branch: string; base_ref?: string }) =>
    fieldReply(host, "worktree.create", given, "worktree", replyAny),
  remove: (host: string, given: { workspace_path: string; path: string; force: boolean }) =>
    request(host, "worktree.remove", given).then(() => {}),
  diff: (host: string, given: { worktree_path: string | null; base_ref: string | null }) =>
    listReply(host, "worktree.diff", given, "files"),
  merge: (host: string, given: { workspace_path: string; branch: string | null; base_ref: string | null }) =>
    fieldReply(host, "worktree.merge", given, "outcome", replyAny),
  /** The worktrees of archived chats, and those hidden from the project's list. */
  unattached: (host: string, given: { workspace_path: string }) => listReply(host, "worktree.unattached", given, "worktrees"),
  hidden: (host: string, given: { workspace_path: string }) => listReply(host, "worktree.hidden", given, "worktrees"),
  /** Whether the folder is a git repository and which mode the gateway suggests. */
  choice: async (host: string, folder: string) => worktreeChoice(await request(host, "worktree.choice", { workspace_path: folder })),
};

/** A new worktree takes the place of one listed at the same path. */
export function withCreated<T extends { path: string }>(list: readonly T[], created: T): T[] {
  return [...list.filter((w) => w.path !== created.path), created];
}

/** Makes a worktree of the project: it shows in the project's list at once, and the project's
 * lists are read again. */
export async function createWorktree(
  client: QueryClient,
  host: string,
  given: { workspace_path: string; branch: string; base_ref?: string },
): Promise<void> {
  const made = projectWorktree(await worktreeApi.create(host, given));
  const repo = given.workspace_path;
  const list = queryKeys.worktrees(host, repo);
  if (made) client.setQueryData(list, (old: unknown) => withCreated(projectWorktrees(old), made));
  void client.invalidateQueries({ queryKey: list, exact: true });
  void client.invalidateQueries({ queryKey: queryKeys.unattachedWorktrees(host, repo), exact: true });
  void client.invalidateQueries({ queryKey: queryKeys.hiddenWorktrees(host, repo), exact: true });
}

/** Deletes worktrees archived chats left behind, each on its own; the deleted ones leave the
 * project's cached lists of such worktrees at once. What each deletion did, in the given order. */
export async function removeLeftWorktrees(
  client: QueryClient,
  host: string,
  folder: string,
  rows: ReadonlyArray<{ path: string }>,
  force: boolean,
): Promise<Array<PromiseSettledResult<void>>> {
  const results = await Promise.allSettled(rows.map((r) => worktreeApi.remove(host, { workspace_path: folder, path: r.path, force })));
  const deleted = new Set(rows.filter((_, i) => results[i]?.status === "fulfilled").map((r) => r.path));
  for (const key of [queryKeys.hiddenWorktrees(host, folder), queryKeys.unattachedWorktrees(host, folder)]) {
    client.setQueryData<unknown[]>(key, (old) =>
      old?.filter((w) => !(typeof w === "object" && w !== null && deleted.has(String((w as { path?: unknown }).path)))));
  }
  return results;
}
