// Validation at the edge of `port.list`: the revision token and the listening ports, each field
// with a safe default; a record without a port number in 1–65535 is dropped.
import { z } from "zod";
import { request } from "../client";

const text = z.string().catch("");
const optText = z.string().nullable().catch(null);
const optNum = z.number().finite().nullable().catch(null);

const port = z
  .object({
    port: z.number().int().min(1).max(65535),
    reachable: z.boolean().catch(false),
    addrs: z.array(z.unknown()).catch([]).transform((xs) => xs.filter((x): x is string => typeof x === "string")),
    kind: text,
    session_id: optText,
    pid: optNum,
    process: text,
    command: text,
    cwd: text,
    ignored: z.boolean().catch(false),
  })
  .strip();

export type PortRecord = z.infer<typeof port>;

const answer = z.object({
  rev: z.union([z.string(), z.number().finite()]).nullable().catch(null),
  ports: z
    .array(z.unknown())
    .catch([])
    .transform((xs) => xs.flatMap((x) => {
      const r = port.safeParse(x);
      return r.success ? [r.data] : [];
    })),
});

/** A `port.list` answer: its revision (null when missing) and its ports. */
export const portList = (v: unknown) => answer.parse(v ?? {});

/** A `port.list` pass: the whole list for no revision, else a long poll from it. */
export type PortListParams = { since?: string | number; wait_ms?: number };

export const portApi = {
  list: (host: string, params: PortListParams) => request(host, "port.list", params),
};
