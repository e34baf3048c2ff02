// Validation at the edge of the transcript items the gateway sends (snapshots, older pages,
// live events): an item of a known type whose fields have the wrong kinds is kept as an item
// of no known type, which the transcript shows raw and never draws as what it claims to be.
import { z } from "zod";

const optText = z.string().optional();
const optList = z.array(z.unknown()).optional();
const anyJson = z.unknown().optional();

const known: Record<string, z.ZodType> = {
  user_message: z.object({ content: optList }),
  agent_message: z.object({ content: optList }),
  reasoning: z.object({ summary: optText, detail: optText }),
  command_exec: z.object({ command: z.union([z.string(), z.array(z.string())]).optional(), output: optText, exit_code: z.number().nullable().optional() }),
  file_change: z.object({ path: optText, changes: optList, diff: anyJson }),
  tool_call: z.object({ name: optText, status: optText, input: anyJson, output: anyJson }),
  web_search: z.object({ query: optText, results: optList }),
  todo_list: z.object({ items: optList }),
  plan: z.object({ steps: optList, text: optText }),
  error: z.object({ message: optText }),
};

/** The type an item of a known type gets when its fields do not fit it. */
export const unreadableItemType = "unreadable_item";

export type ItemFields = Record<string, unknown> & { type: string };

/** The item's payload as the transcript keeps it, or undefined when it has no type. */
export function readItemPayload(v: Record<string, unknown>): ItemFields | undefined {
  const type = v.type;
  if (typeof type !== "string") return undefined;
  const schema = Object.hasOwn(known, type) ? known[type] : undefined;
  if (!schema || schema.safeParse(v).success) return { ...v, type };
  return { type: unreadableItemType, claimed_type: type, raw: v };
}
