// A scripted gateway for the Skills and Collaboration tabs of Options: skill lists that a
// catalog install fills (the fetch runs for one status read), MCP servers with their links,
// and collaboration settings and links between machines. A `max_children` of 13 is refused.
import { Rejection, type FakeBridge } from "../fakeBridge";

export interface OptionsScenario {
  /** Hosts besides "local" whose gateways answer with their own identity. */
  peers?: string[];
}

type Obj = Record<string, unknown>;

export function installOptions(bridge: FakeBridge, s: OptionsScenario): void {
  const g = bridge.gateway;
  const skills = new Map<string, Obj[]>();
  const jobs = new Map<string, Array<{ job: Obj; reads: number }>>();
  const mcp = new Map<string, Obj[]>();
  const listOf = (host: string) => ({
    skills: skills.get(host) ?? [],
    removed: [],
    targets: [{ dir: "/home/me/.echo/skills", agents: ["echo"] }],
    unmanaged: [{ name: "notes", description: "Keeps notes.", dir: "/home/me/.echo/skills" }],
    agent_skills: [{ name: "web", description: "Browses.", dir: "", agents: ["echo"], from: "plugin", plugin: "browser" }],
    unsupported: [],
  });
  g.on("*", "skills.list", (_p, host) => listOf(host));
  g.on("*", "skills.fetch", (p, host) => {
    const source = String(p.source);
    const name = source.split("/").pop() ?? "skill";
    const job: Obj = { id: `f${(jobs.get(host)?.length ?? 0) + 1}`, state: "running", error: null, found: [] };
    const list = jobs.get(host) ?? [];
    list.push({ job: { ...job, final: { state: "succeeded", found: [{ path: `/tmp/${name}`, name, description: `${name} from ${source}`, problem: null }] } }, reads: 0 });
    jobs.set(host, list);
    return { job };
  });
  g.on("*", "skills.fetch_status", (_p, host) => ({
    jobs: (jobs.get(host) ?? []).map((j) => {
      j.reads += 1;
      const { final, ...job } = j.job as Obj & { final: Obj };
      return j.reads > 1 ? { ...job, ...final } : job;
    }),
  }));
  g.on("*", "skills.install", (p, host) => {
    const job = (jobs.get(host) ?? []).find((j) => j.job.id === p.job_id);
    const found = ((job?.job.final as Obj | undefined)?.found as Obj[] | undefined) ?? [];
    const paths = Array.isArray(p.paths) ? p.paths : [];
    const now = skills.get(host) ?? [];
    for (const f of found.filter((x) => paths.includes(x.path))) {
      now.push({ name: f.name, description: f.description, hash: "h1", updated_at: Date.now(), links: [{ dir: "/home/me/.echo/skills", state: "linked" }] });
    }
    skills.set(host, now);
    return listOf(host);
  });
  g.on("*", "skills.remove", (p, host) => {
    skills.set(host, (skills.get(host) ?? []).filter((x) => x.name !== p.name));
    return { applied: true };
  });
  g.on("*", "skills.mcp_list", (_p, host) => ({ agents: [{ id: "echo", present: true }], servers: mcp.get(host) ?? [], unsupported: [] }));
  g.on("*", "skills.mcp_add", (p, host) => {
    const agents = Array.isArray(p.agents) ? p.agents : [];
    mcp.set(host, [...(mcp.get(host) ?? []).filter((x) => x.name !== p.name), { name: p.name, server: p.server, links: agents.map((a) => ({ agent: a, state: "linked" })) }]);
    return { applied: true };
  });
  g.on("*", "skills.mcp_link", (p, host) => {
    mcp.set(host, (mcp.get(host) ?? []).map((x) => (x.name !== p.name ? x : { ...x, links: [{ agent: p.agent, state: p.on ? "linked" : "off" }] })));
    return {};
  });
  g.on("*", "skills.mcp_remove", (p, host) => {
    mcp.set(host, (mcp.get(host) ?? []).filter((x) => x.name !== p.name));
    return { applied: true };
  });

  const settings = new Map<string, Obj>();
  const links = new Map<string, Obj[]>();
  const settingsOf = (host: string) => settings.get(host) ?? { enabled: true, global_access: false, max_children: 8, default_workspace: "shared", external: "ask" };
  g.on("*", "collab.settings", (_p, host) => settingsOf(host));
  g.on("*", "collab.set_settings", (p, host) => {
    const given = (p.settings ?? {}) as Obj;
    if (given.max_children === 13) throw new Rejection({ type: "rpc", code: -32602, message: "13 is unlucky" });
    settings.set(host, { ...settingsOf(host), ...given });
    return settingsOf(host);
  });
  g.on("*", "collab.links", (_p, host) => ({ links: links.get(host) ?? [] }));
  g.on("*", "collab.agents", (_p, host) => ({ agents: [{ local: true, machine: `id-${host}`, machine_name: host }] }));
  const peerSet = new Set(["local", ...(s.peers ?? [])]);
  bridge.handle("collab_link", (a) => {
    const [x, y, on] = [String(a.hostA), String(a.hostB), a.on === true];
    if (!peerSet.has(x) || !peerSet.has(y)) throw new Rejection("unknown machine");
    for (const [from, to] of [[x, y], [y, x]] as const) {
      const rest = (links.get(from) ?? []).filter((l) => l.machine !== `id-${to}`);
      links.set(from, on ? [...rest, { machine: `id-${to}`, machine_name: to, scoped: true, reachable: true }] : rest);
    }
    return null;
  });
}
