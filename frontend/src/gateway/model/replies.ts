// The outer shape of gateway answers, checked where they enter the page: a result is an object
// (an empty answer reads as one), a list is a list, a session names its id. An answer that does
// not fit fails its call with one clear line naming the method and the part that is wrong;
// the screens' own readers then take the fields they show.
import { z } from "zod";
import { lazySchema } from "./lazySchema";

export class MalformedReply extends Error {
  readonly method: string;

  constructor(method: string, detail: string) {
    super(`The gateway's answer to ${method} is malformed: ${detail}`);
    this.name = "MalformedReply";
    this.method = method;
  }
}

const typeNames: Record<string, string> = {
  string: "text",
  number: "a number",
  boolean: "true or false",
  object: "an object",
  array: "a list",
  null: "null",
  undefined: "nothing",
};

function issueText(issue: z.ZodIssue): string {
  const where = issue.path.length === 0 ? "the answer" : issue.path.join(".");
  if (issue.code === "invalid_type") {
    return `${where} is ${typeNames[issue.received] ?? issue.received}, expected ${typeNames[issue.expected] ?? issue.expected}`;
  }
  return `${where}: ${issue.message}`;
}

/** The value read by `schema`, or a `MalformedReply` naming `method` and what is wrong. */
export function readReply<T extends z.ZodTypeAny>(method: string, schema: T, value: unknown, path: string[] = []): z.output<T> {
  const r = schema.safeParse(value);
  if (r.success) return r.data;
  const first = r.error.issues[0];
  const detail = first ? issueText({ ...first, path: [...path, ...first.path] }) : "it does not fit";
  throw new MalformedReply(method, detail);
}

/** A result object; a method that answers nothing (null) reads as an empty one. */
export const replyObject = lazySchema(() =>
  z
    .record(z.string(), z.unknown())
    .nullish()
    .transform((v): Record<string, unknown> => v ?? {}));

/** A list member: absent reads as empty. */
export const replyList = lazySchema(() =>
  z
    .array(z.unknown())
    .nullish()
    .transform((v): unknown[] => v ?? []));

export const replyText = lazySchema(() => z.string());
export const replyOptText = lazySchema(() => z.string().nullish().transform((v) => v ?? null));
/** A yes/no member: only `true` counts as yes. */
export const replyFlag = lazySchema(() => z.boolean().nullish().transform((v) => v === true));
export const replyAny = lazySchema(() => z.unknown());

/** One member of a result object, read by `schema` (errors name the member). */
export function readField<T extends z.ZodTypeAny>(method: string, value: unknown, name: string, schema: T): z.output<T> {
  const result = readReply(method, replyObject, value);
  return readReply(method, schema, result[name], [name]);
}

const optText = lazySchema(() => z.string().optional().catch(undefined));
const optIcon = lazySchema(() => z.string().nullish().catch(null));

/** An agent as lists and sessions carry it: its id is required, each known field is checked. */
export const agentRecord = lazySchema(() =>
  z
    .object({
      id: z.string(),
      display_name: optText,
      description: optText,
      notes: optText,
      subscription_url: optText,
      icon_light: optIcon,
      icon_dark: optIcon,
    })
    .passthrough());

/** A session record: its id is required; the fields the lists read are checked, the rest kept. */
export const sessionRecord = lazySchema(() =>
  z
    .object({
      id: z.string().min(1),
      state: optText,
      last_prompt_ms: z.number().finite().optional().catch(undefined),
      agent_info: agentRecord.nullish().catch(null),
    })
    .passthrough());

export type SessionRow = z.output<typeof sessionRecord>;

export const agentsReply = lazySchema(() =>
  z
    .record(z.string(), z.unknown())
    .nullish()
    .transform((v) => v ?? {})
    .pipe(z.object({ agents: z.array(z.unknown()).nullish().transform((xs) => agentsOf(xs ?? [])) }).passthrough()));

/** The agents of a list that fit; an entry without an id is left out. */
function agentsOf(xs: unknown[]): Array<z.output<typeof agentRecord>> {
  return xs.flatMap((x) => {
    const r = agentRecord.safeParse(x);
    return r.success ? [r.data] : [];
  });
}

/** The sessions of a list answer; an entry that does not fit is left out rather than failing the list. */
export function sessionsOf(xs: unknown): Array<z.output<typeof sessionRecord>> {
  if (!Array.isArray(xs)) return [];
  return xs.flatMap((x) => {
    const r = sessionRecord.safeParse(x);
    return r.success ? [r.data] : [];
  });
}
