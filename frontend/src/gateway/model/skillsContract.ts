// Shapes of the skill answers (`skills.list`, `skills.export`), checked where they enter the
// page. An entry that does not fit is left out; a list that does not fit reads as empty.
import { z } from "zod";
import { lazySchema } from "./lazySchema";

const text = lazySchema(() => z.string().catch(""));
const optText = lazySchema(() => z.string().nullish().catch(null).transform((v) => v ?? null));
const time = lazySchema(() => z.number().finite().catch(0));

/** Keeps the entries of a list that fit `schema`. */
const listOf = <T extends z.ZodTypeAny>(schema: T) =>
  z
    .array(z.unknown())
    .catch([])
    .transform((list) => list.flatMap((e): Array<z.infer<T>> => {
      const r = schema.safeParse(e);
      return r.success ? [r.data] : [];
    }));

const named = { name: z.string() };
const linkSchema = lazySchema(() => z.object({ dir: text, state: text }));
export const managedSkillSchema = lazySchema(() =>
  z.object({
    ...named,
    description: text,
    source: z.unknown().optional(),
    hash: text,
    updated_at: time,
    links: listOf(linkSchema).optional().transform((l) => l ?? []),
  }));
const removedSchema = lazySchema(() => z.object({ ...named, deleted_at: time }));
const targetSchema = lazySchema(() => z.object({ dir: text, agents: listOf(z.string()).optional().transform((l) => l ?? []) }));
const unmanagedSchema = lazySchema(() => z.object({ ...named, description: text, dir: text }));
const agentSkillSchema = lazySchema(() =>
  z.object({
    ...named,
    description: text,
    dir: text,
    agents: listOf(z.string()).optional().transform((l) => l ?? []),
    from: text,
    plugin: optText,
  }));

export const skillsListSchema = lazySchema(() =>
  z
    .object({
      skills: listOf(managedSkillSchema).optional().transform((l) => l ?? []),
      removed: listOf(removedSchema).optional().transform((l) => l ?? []),
      targets: listOf(targetSchema).optional().transform((l) => l ?? []),
      unmanaged: listOf(unmanagedSchema).optional().transform((l) => l ?? []),
      agent_skills: listOf(agentSkillSchema).optional().transform((l) => l ?? []),
      unsupported: listOf(z.string()).optional().transform((l) => l ?? []),
    })
    .catch({ skills: [], removed: [], targets: [], unmanaged: [], agent_skills: [], unsupported: [] }));
export type SkillsList = z.infer<typeof skillsListSchema>;
export type ManagedSkill = z.infer<typeof managedSkillSchema>;
export type AgentSkill = z.infer<typeof agentSkillSchema>;

export const skillExportSchema = lazySchema(() =>
  z.object({
    hash: text,
    updated_at: time,
    source: z.unknown().optional(),
    files: listOf(z.object({ data: z.string() }).passthrough()).optional().transform((l) => l ?? []),
  }));
