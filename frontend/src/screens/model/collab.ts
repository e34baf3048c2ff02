// Options → Collaboration: which machine the settings are of, the link of each other machine
// and its hint, and the link to renew.

export interface CollabSettings {
  enabled: boolean;
  global_access: boolean;
  max_children: number;
  default_workspace: "shared" | "worktree";
  external: "off" | "ask" | "auto";
}

interface CollabMachine {
  id: string;
  name: string;
  up: boolean;
}

export interface Identity {
  machine: string;
  machine_name: string;
}

interface Link {
  machine: string;
  machine_name: string;
  scoped: boolean;
  reachable: boolean;
}

/** The machine whose settings are shown: "local" when there, else the first connected, else the first. */
export function shownMachine<T extends CollabMachine>(machines: T[]): T | null {
  return machines.find((m) => m.id === "local") ?? machines.find((m) => m.up) ?? machines[0] ?? null;
}

export const collabSubtitle = (m: CollabMachine) => `On ${m.id === "local" ? "this machine" : m.name}`;

/** The link to another machine: by its identity's machine id, or without identity by its name. */
export function linkOf(links: Link[], identity: Identity | null | undefined, name: string): Link | null {
  if (identity) return links.find((l) => l.machine === identity.machine) ?? null;
  return links.find((l) => l.machine_name === name) ?? null;
}

export function linkHint(o: { up: boolean; identityLoading: boolean; link: Link | null; on: boolean }): string {
  if (!o.up) return o.link ? "Linked; connect it to change that." : "Connect it to link it.";
  if (o.identityLoading) return "Checking the machine…";
  if (!o.on) return "Off: agents here don’t see it.";
  if (o.link && !o.link.scoped) return "Linked with its full pairing; updating…";
  if (o.link && !o.link.reachable) return "Linked, but the last call to it didn’t answer.";
  return "";
}

/** The first other connected machine with a known identity whose link lacks its scope. */
export function renewalTarget<T extends CollabMachine>(
  others: T[],
  identities: ReadonlyMap<string, Identity>,
  links: Link[],
  done: ReadonlySet<string>,
): T | null {
  for (const m of others) {
    if (!m.up || done.has(m.id)) continue;
    const identity = identities.get(m.id);
    if (!identity) continue;
    const link = linkOf(links, identity, m.name);
    if (link && !link.scoped) return m;
  }
  return null;
}

export const externalHint = (machine: string) =>
  `Assistants set up with gw mcp --as <name> (Hermes, say) can start chats on ${machine}. Ask: every command they run asks you first. Auto: it runs without asking.`;
