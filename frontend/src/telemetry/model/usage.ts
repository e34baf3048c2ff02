// What may leave the page in a usage event.

const allowedProperties = new Set([
  "token", "distinct_id", "$lib", "$lib_version", "$os", "$os_version", "$browser", "$browser_version",
  "$device_type", "$screen_width", "$screen_height", "$insert_id", "$process_person_profile",
  "app_version", "kind", "agent_id",
]);

/** Keeps only the allow-listed properties. */
export function allowListed(props: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(props ?? {})) if (allowedProperties.has(k)) out[k] = v;
  return out;
}

const agentIdForm = /^[a-z0-9][a-z0-9_-]{0,39}$/;

/** Agent ids of our own form are sent as they are; any other (or none) becomes "custom". */
export function eventAgentId(id: unknown): string {
  return typeof id === "string" && agentIdForm.test(id) ? id : "custom";
}

export type UsageEventName =
  | "app_opened"
  | "sign_in_completed"
  | "machine_added"
  | "agent_installed"
  | "chat_started"
  | "chat_turn_completed";
