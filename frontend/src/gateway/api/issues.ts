// Validation at the edge of the issue sources' answers (the gateway's GitHub issues and the
// native Linear commands): only the listed fields are kept, each with a safe default.
import { z } from "zod";
import { request } from "../client";

const text = z.string().catch("");
const optText = z.string().nullable().catch(null);
const optNum = z.number().finite().nullable().catch(null);

const brief = z
  .object({
    provider: z.enum(["github", "linear"]),
    key: z.string().min(1),
    number: optNum,
    url: text,
    title: text,
    state: text,
    state_label: optText,
    labels: z.array(z.unknown()).catch([]).transform((xs) => xs.filter((x): x is string => typeof x === "string")),
    updated_at_ms: optNum,
    assigned_to_me: z.boolean().catch(false),
  })
  .strip();

const comment = z.object({ author: text, created_at_ms: optNum, body: text }).strip();

const full = brief.extend({
  body: text,
  comments: z
    .array(z.unknown())
    .nullable()
    .catch(null)
    .transform((xs) => (xs === null ? null : xs.flatMap((x) => {
      const r = comment.safeParse(x);
      return r.success ? [r.data] : [];
    }))),
  branch_name: optText,
});

const items = z
  .union([z.array(z.unknown()), z.object({ issues: z.array(z.unknown()) }).transform((o) => o.issues)])
  .catch([]);

export type IssueBrief = z.infer<typeof brief>;
export type FullIssue = z.infer<typeof full>;

/** An issue list: a bare array or one under `issues`; entries that are not issues are dropped. */
export function issueList(v: unknown): IssueBrief[] {
  return items.parse(v).flatMap((x) => {
    const r = brief.safeParse(x);
    return r.success ? [r.data] : [];
  });
}

/** A full issue; throws when the answer is not one. */
export function fullIssue(v: unknown): FullIssue {
  return full.parse(v);
}

export const issueApi = {
  get: async (host: string, path: string, number: number | null) => fullIssue(await request(host, "issue.get", { path, number })),
  /** GitHub's state for a folder, or for the machine when no folder is named; read by the caller. */
  status: (host: string, path?: string) => request(host, "issue.status", path === undefined ? {} : { path }),
  /** The user's open issues for no query, else those matching it. */
  list: async (host: string, path: string, query: string | null, limit: number) =>
    issueList(await request(host, "issue.list", { path, query, mine: query === null, limit })),
};
