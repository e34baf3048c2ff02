// Shapes of the machine-side answers (host list, agent runtimes, gateway greeting, update
// status, account machines), checked where they enter the page.
import { z } from "zod";
import { lazySchema } from "./lazySchema";

export const hostEntrySchema = lazySchema(() =>
  z.object({
    id: z.string(),
    alias: z.string(),
    label: z.string(),
    kind: z.enum(["local", "p2p"]),
  }));
/** Entries that do not fit are left out rather than failing the whole list. */
export const hostListSchema = lazySchema(() =>
  z
    .array(z.unknown())
    .transform((list) => list.flatMap((e) => {
      const r = hostEntrySchema.safeParse(e);
      return r.success ? [r.data] : [];
    })));

const authMethodSchema = lazySchema(() =>
  z.object({
    id: z.string(),
    kind: z.string().optional().catch(undefined),
    label: z.string().optional().catch(undefined),
    hint: z.string().optional().catch(undefined),
    command: z.string().optional().catch(undefined),
    secret_label: z.string().optional().catch(undefined),
  }));

export const runtimeRowSchema = lazySchema(() =>
  z.object({
    vantrel: z.string(),
    label: z.string().catch(""),
    installed: z.boolean().catch(false),
    auth: z.string().optional().catch(undefined),
    undetermined: z.boolean().optional().catch(undefined),
    detail: z.string().optional().catch(undefined),
    version: z.string().optional().catch(undefined),
    auth_methods: z
      .array(z.unknown())
      .optional()
      .catch(undefined)
      .transform((list) => list?.flatMap((e) => {
        const r = authMethodSchema.safeParse(e);
        return r.success ? [r.data] : [];
      })),
    subscription_url: z.string().optional().catch(undefined),
    can_uninstall: z.boolean().optional().catch(undefined),
  }));
export const runtimeRowsSchema = lazySchema(() =>
  z
    .array(z.unknown())
    .catch([])
    .transform((list) => list.flatMap((e) => {
      const r = runtimeRowSchema.safeParse(e);
      if (!r.success) return [];
      return [{ ...r.data, label: r.data.label === "" ? r.data.vantrel : r.data.label }];
    })));

export const helloSchema = lazySchema(() => z.object({ gateway_version: z.string().nullish() }).passthrough());

export const updateStatusSchema = lazySchema(() =>
  z.object({
    state: z.string(),
    target_version: z.string().nullish(),
    message: z.string().nullish(),
  }));

export const pushProgressSchema = lazySchema(() =>
  z.object({
    sent: z.number().finite(),
    total: z.number().finite(),
    version: z.string().catch(""),
  }));

export const startedSchema = lazySchema(() => z.object({ state: z.string() }).passthrough());

export const accountMachineSchema = lazySchema(() =>
  z.object({
    id: z.string(),
    host_id: z.string(),
    label: z.string().catch(""),
    relays: z.array(z.string()).catch([]),
    online: z.boolean().catch(false),
    last_seen_at_ms: z.number().nullable().catch(null),
  }));
export const accountMachinesViewSchema = lazySchema(() =>
  z.object({
    machines: z
      .array(z.unknown())
      .catch([])
      .transform((list) => list.flatMap((e) => {
        const r = accountMachineSchema.safeParse(e);
        return r.success ? [r.data] : [];
      })),
    fetched_at_ms: z.number().nullish(),
    error: z.string().nullish(),
    local_endpoint_id: z.string().nullish(),
    link_error: z.string().nullish(),
  }));
export type AccountMachinesView = z.infer<typeof accountMachinesViewSchema>;

const orNull = lazySchema(() => z.number().finite().nullish().catch(null).transform((v) => v ?? null));
const pct = orNull;
const at = orNull;
/** `vantrel.usage`: a window whose numbers do not fit counts as absent. */
export const usageAnswerSchema = lazySchema(() =>
  z.object({
    usage: z
      .object({
        session_used_pct: pct, session_resets_at_ms: at,
        weekly_used_pct: pct, weekly_resets_at_ms: at,
        monthly_used_pct: pct, monthly_resets_at_ms: at,
      })
      .nullish()
      .catch(null)
      .transform((u) => u ?? null),
    detail: z.string().nullish().catch(null).transform((d) => d ?? null),
    checked_at_ms: at,
  }));
export type UsageAnswer = z.infer<typeof usageAnswerSchema>;

const agentEntrySchema = lazySchema(() =>
  z.object({
    id: z.string(),
    display_name: z.string().optional().catch(undefined),
    description: z.string().optional().catch(undefined),
    notes: z.string().optional().catch(undefined),
    icon_light: z.string().nullish().catch(null),
    icon_dark: z.string().nullish().catch(null),
    subscription_url: z.string().nullish().catch(null),
  }));

/** `agents.list`: the catalogue entries that have an id; others are left out. */
export const agentCatalogueSchema = lazySchema(() =>
  z
    .object({ agents: z.array(z.unknown()).catch([]) })
    .catch({ agents: [] })
    .transform(({ agents }) => agents.flatMap((e) => {
      const r = agentEntrySchema.safeParse(e);
      return r.success ? [{ ...r.data, display_name: r.data.display_name ?? r.data.id }] : [];
    })));

const keepAwakeSchema = lazySchema(() =>
  z
    .object({
      holding: z.boolean().catch(false),
      reason: z.string().nullish().catch(null),
      mode: z.string().catch("while_agents_run"),
      on_battery: z.boolean().catch(false),
      // The count of running chats: older gateways name it `running`.
      running: z.number().finite().nonnegative().optional().catch(undefined),
      running_chats: z.number().finite().nonnegative().optional().catch(undefined),
    })
    .transform(({ running, running_chats, ...k }) => ({ ...k, running: running ?? running_chats ?? 0 })));
export type KeepAwakeStatus = z.infer<typeof keepAwakeSchema>;

/** `system.status` as the machine screens read it; each part is absent when it does not fit. */
export const systemStatusSchema = lazySchema(() =>
  z
    .object({
      keep_awake: keepAwakeSchema.nullish().catch(null).transform((k) => k ?? null),
      p2p_relays: z.array(z.unknown()).nullish().catch(null).transform((l) => l?.filter((r): r is string => typeof r === "string") ?? null),
      p2p_relay: z.string().nullish().catch(null).transform((r) => r ?? null),
      telemetry: z
        .object({ crash_reports: z.boolean().nullish().catch(null).transform((c) => c ?? null) })
        .nullish()
        .catch(null)
        .transform((t) => t ?? null),
    })
    .catch({ keep_awake: null, p2p_relays: null, p2p_relay: null, telemetry: null }));
export type SystemStatus = z.infer<typeof systemStatusSchema>;
export const keepAwakeAnswerSchema = lazySchema(() => z.object({ keep_awake: keepAwakeSchema }));
