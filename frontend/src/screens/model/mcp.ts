// The MCP server form: name rule, the server built from the form, and the link states.

const mcpNamePattern = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;

interface McpServer {
  transport: "stdio" | "http";
  command: string | null;
  args: string[];
  env: Record<string, string>;
  url: string | null;
  headers: Record<string, string>;
}

export interface McpForm {
  name: string;
  transport: "stdio" | "http";
  commandLine: string;
  envText: string;
  url: string;
  headersText: string;
}

export function mcpFormValid(f: McpForm): boolean {
  if (!mcpNamePattern.test(f.name.trim())) return false;
  return f.transport === "stdio" ? f.commandLine.trim() !== "" : /^https?:\/\/\S+$/.test(f.url.trim());
}

/** Key-value lines split at the first separator; lines without one, or starting with it, are skipped. */
export function parsePairs(text: string, separator: "=" | ":"): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split(/\r?\n/)) {
    const at = line.indexOf(separator);
    if (at <= 0) continue;
    const key = line.slice(0, at).trim();
    if (key === "") continue;
    out[key] = line.slice(at + 1).trim();
  }
  return out;
}

export function serverFromForm(f: McpForm): McpServer {
  if (f.transport === "stdio") {
    const words = f.commandLine.trim().split(/\s+/).filter(Boolean);
    return { transport: "stdio", command: words[0] ?? "", args: words.slice(1), env: parsePairs(f.envText, "="), url: null, headers: {} };
  }
  return { transport: "http", command: null, args: [], env: {}, url: f.url.trim(), headers: parsePairs(f.headersText, ":") };
}

export type LinkState = "off" | "linked" | "conflict" | "failed";
const strength: Record<LinkState, number> = { off: 0, linked: 1, conflict: 2, failed: 3 };

export const strongestLink = (states: LinkState[]): LinkState =>
  states.reduce<LinkState>((a, b) => (strength[b] > strength[a] ? b : a), "off");

export const linkText: Record<LinkState, string> = {
  linked: "In its config",
  off: "Not in its config",
  conflict: "Its config already has a server of this name that Palvenor didn't write; left alone",
  failed: "Its config couldn't be read or written (it may not parse)",
};

/** A server as lists show it: what it runs, never its environment or headers. */
export type McpServerShown = Pick<McpServer, "transport" | "command" | "args" | "url">;

export const serverSummary = (s: McpServerShown): string =>
  s.transport === "http" ? (s.url ?? "") : [s.command ?? "", ...s.args].filter(Boolean).join(" ");

export interface McpMachineList {
  host: string;
  name: string;
  agents: Array<{ id: string; present: boolean }>;
  servers: Array<{ name: string; server: McpServerShown; links: Array<{ agent: string; state: LinkState }> }>;
}

/** The agents a server can be put in: present on some machine (first seen first) and installed. */
export function offeredAgents(lists: McpMachineList[], installed: ReadonlySet<string>): string[] {
  const out: string[] = [];
  for (const l of lists) for (const a of l.agents) if (a.present && installed.has(a.id) && !out.includes(a.id)) out.push(a.id);
  return out;
}

interface McpRow {
  name: string;
  server: McpServerShown;
  /** Machines that have the server. */
  hosts: string[];
  /** Names of the machines that lack it. */
  lacking: string[];
  chips: Array<{ agent: string; state: LinkState }>;
}

/** One row per server name on any machine, sorted; each agent's chip shows its strongest state. */
export function mcpRows(lists: McpMachineList[], agents: string[]): McpRow[] {
  const names = [...new Set(lists.flatMap((l) => l.servers.map((s) => s.name)))].sort();
  return names.flatMap((name) => {
    const having = lists.filter((l) => l.servers.some((s) => s.name === name));
    const first = having[0]?.servers.find((s) => s.name === name);
    if (!first) return [];
    const chips = agents.map((agent) => ({
      agent,
      state: strongestLink(having.flatMap((l) => l.servers.find((s) => s.name === name)?.links.filter((k) => k.agent === agent).map((k) => k.state) ?? [])),
    }));
    return [{ name, server: first.server, hosts: having.map((l) => l.host), lacking: lists.filter((l) => !having.includes(l)).map((l) => l.name), chips }];
  });
}
