// Validation at the edge of the data the new chat and Options screens read from gateways and
// native commands. Every field takes a safe default when it is missing or of the wrong type;
// only the listed fields are kept, so nothing else (a secret echoed back, say) reaches the
// query cache or its stored copy.
import { z } from "zod";
import { lazySchema } from "../model/lazySchema";
import { skillsListSchema, type SkillsList } from "../model/skillsContract";

const text = lazySchema(() => z.string().catch(""));
const optText = lazySchema(() => z.string().nullable().catch(null));
const flag = lazySchema(() => z.boolean().catch(false));
const num = lazySchema(() => z.number().finite().catch(0));
const optNum = lazySchema(() => z.number().finite().nullable().catch(null));
const list = <T extends z.ZodTypeAny>(item: T) =>
  z
    .array(z.unknown())
    .catch([])
    .transform((xs) => xs.flatMap((x) => {
      const r = item.safeParse(x);
      return r.success ? [r.data as z.infer<T>] : [];
    }));
const textList = lazySchema(() => list(z.string()));
const object = <T extends z.ZodRawShape>(shape: T) => z.object(shape).strip();
const parse = <T extends z.ZodTypeAny>(schema: T, value: unknown): z.infer<T> => schema.parse(value ?? {});

const agentEntry = lazySchema(() => object({ id: z.string(), display_name: text, description: text }));
export const agentsList = (v: unknown) =>
  parse(object({ agents: list(agentEntry), default_agent_id: optText }), v);

const modelEntry = lazySchema(() =>
  z
    .object({
      id: z.string().optional(),
      value: z.string().optional(),
      label: text,
      efforts: textList,
      default_effort: optText,
    })
    .transform((m) => ({ id: m.id ?? m.value ?? "", label: m.label || (m.id ?? m.value ?? ""), efforts: m.efforts, default_effort: m.default_effort })));
export const modelCatalog = (v: unknown) =>
  parse(object({ models: list(modelEntry), default_model: optText, default_effort: optText }), v);

const account = lazySchema(() => object({ id: z.string(), kind: text, name: text, method: text }));
export const accountsList = (v: unknown) =>
  parse(
    object({ accounts: list(account), default_account: optText, methods: textList, single_reason: text, logout_command: optText }),
    v,
  );
export type AccountsList = ReturnType<typeof accountsList>;

const windows = lazySchema(() =>
  object({
    session_used_pct: optNum,
    session_resets_at_ms: optNum,
    weekly_used_pct: optNum,
    weekly_resets_at_ms: optNum,
    monthly_used_pct: optNum,
    monthly_resets_at_ms: optNum,
  }));
export const usageReport = (v: unknown) =>
  parse(object({ usage: windows.nullable().catch(null), detail: text, checked_at_ms: optNum }), v);

/** The status a saved secret leaves (`vantrel.auth_set`'s `status`): only its detail is read. */
export const authSetStatus = (v: unknown) => parse(object({ detail: optText }), v);

export const usageSettings = (v: unknown) =>
  parse(object({ continue_at_reset: flag, switch_accounts_on_limit: z.boolean().optional().catch(undefined) }), v);

export const worktreeChoice = (v: unknown) => parse(object({ git: flag, mode: z.enum(["folder", "worktree"]).catch("folder") }), v);

const dir = lazySchema(() => object({ name: z.string(), path: z.string() }));
export const fsListing = (v: unknown) => parse(object({ path: text, parent: optText, dirs: list(dir) }), v);

const sessionRow = lazySchema(() =>
  object({
    id: z.string(),
    workspace_path: z.string(),
    workspace_label: optText,
    agent_info: object({ id: z.string() }).nullable().catch(null),
    last_prompt_ms: num,
    last_activity_ms: num,
    created_at_ms: num,
  }));
export const sessionRows = (v: unknown) => parse(object({ sessions: list(sessionRow) }), v).sessions;

const identity = lazySchema(() => object({ name: text, team_name: text, team_domain: text }).nullable().catch(null));
export const slackStatus = (v: unknown) => parse(object({ user: identity, bot: identity }), v);
/** A Slack thread read for a pasted message link (`slack_thread`). */
export const slackThread = (v: unknown) =>
  parse(object({ url: z.string(), channel: text, title: text, text: text, message_count: num, fetched_at_ms: num }), v);
export const linearStatus = (v: unknown) => parse(object({ connected: flag, user_name: optText, org_name: optText }), v);
export const githubStatus = (v: unknown) =>
  parse(object({ cli: z.enum(["ready", "signed_out", "missing"]).catch("missing"), login: optText, repo: optText, detail: optText }), v);

export const historyStatus = (v: unknown) => parse(object({ enabled: flag, chats: num, bytes: num }), v);
export const collabSettings = (v: unknown) =>
  parse(
    object({
      enabled: flag,
      global_access: flag,
      max_children: z.number().int().min(1).max(16).catch(8),
      default_workspace: z.enum(["shared", "worktree"]).catch("shared"),
      external: z.enum(["off", "ask", "auto"]).catch("ask"),
    }),
    v,
  );
export type CollabSettings = ReturnType<typeof collabSettings>;
const link = lazySchema(() => object({ machine: text, machine_name: text, scoped: flag, reachable: z.boolean().catch(true) }));
export const collabLinks = (v: unknown) => parse(list(link), v);
const collabAgent = lazySchema(() => object({ local: flag, machine: text, machine_name: text }));
/** A machine's own identity: the entry of its collaboration agents marked local, or null. */
export const collabIdentity = (v: unknown) => {
  const own = parse(list(collabAgent), v).find((a) => a.local && a.machine !== "");
  return own ? { machine: own.machine, machine_name: own.machine_name } : null;
};

/** `skills.list` (and the answers that return the list), read by the one skill-list reader. */
export const skillsList = (v: unknown): SkillsList => skillsListSchema.parse(v ?? {});
export type { SkillsList };

const found = lazySchema(() => object({ path: z.string(), name: text, description: text, problem: optText }));
const job = lazySchema(() => object({ id: z.string().catch(""), state: text, error: optText, found: list(found) }));
export const fetchJob = (v: unknown) => parse(job, v);
export const fetchJobs = (v: unknown) => parse(list(job), v);

// What a server runs, without its environment and header values: those often hold tokens,
// and the page never shows them.
const mcpServer = lazySchema(() =>
  object({
    transport: z.enum(["stdio", "http"]).catch("stdio"),
    command: optText,
    args: textList,
    url: optText,
  }));
const mcpLink = lazySchema(() => object({ agent: z.string(), state: z.enum(["off", "linked", "conflict", "failed"]).catch("off") }));
export const mcpList = (v: unknown) =>
  parse(
    object({
      agents: list(object({ id: z.string(), present: flag })),
      servers: list(object({ name: z.string(), server: mcpServer, links: list(mcpLink) })),
      unsupported: textList,
    }),
    v,
  );
export type McpList = ReturnType<typeof mcpList>;

const pushDevice = lazySchema(() => object({ device_id: z.string(), label: text, platform: text, muted: flag, via_account: flag }));
export const pushDevices = (v: unknown) => parse(object({ devices: list(pushDevice) }), v).devices;
const pushOutcome = lazySchema(() => object({ device_id: text, ok: flag, gone: flag, error: optText }));
export const pushOutcomes = (v: unknown) => parse(object({ outcomes: list(pushOutcome) }), v).outcomes;
/** This phone's registration (`push_register_device`), handed on as it is to the account; null when incomplete. */
const registration = lazySchema(() =>
  z
      .object({
        deviceId: z.string().min(1),
        platform: z.string(),
        deviceToken: z.string().min(1),
        sandbox: z.boolean(),
        devicePubkey: z.string(),
        label: z.string(),
      })
      .strip());
export const phoneRegistration = (v: unknown) => {
  const r = registration.safeParse(v);
  return r.success ? r.data : null;
};

export const editorEntries = (v: unknown) => parse(list(object({ id: z.string(), name: text, installed: flag })), v);
export const sshStatus = (v: unknown) => parse(object({ supported: flag, include_present: flag }), v);
